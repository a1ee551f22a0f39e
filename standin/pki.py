"""Throw-away certificates for the TLS stand-ins, made with the openssl
command: an authority of the test's own and a server certificate it signed
for the names and addresses the stand-ins answer as.

    pki = Pki(workdir, names=["api.corp.test"], addresses=["127.0.0.1"])
    plane.start(tls=pki.server_credentials())
    env = {"SSL_CERT_FILE": str(pki.ca_file)}
"""

import pathlib
import subprocess


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


class Pki:
    def __init__(self, workdir, names=(), addresses=()):
        w = self.workdir = pathlib.Path(workdir)
        w.mkdir(parents=True, exist_ok=True)
        subject = next(iter(names), next(iter(addresses), "orbo test server"))
        _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=orbo test authority",
                 "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign",
                 cwd=w)
        _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", "server.key", "-out", "server.csr", "-subj", f"/CN={subject}", cwd=w)
        alternatives = [f"DNS:{name}" for name in names] + [f"IP:{address}" for address in addresses]
        (w / "server.ext").write_text(f"subjectAltName={','.join(alternatives)}\nextendedKeyUsage=serverAuth\n")
        _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                 "-out", "server.pem", "-days", "2", "-extfile", "server.ext", cwd=w)
        self.ca_file = w / "ca.pem"
        self.key_file = w / "server.key"
        self.certificate_file = w / "server.pem"

    def server_credentials(self):
        """(private key, certificate chain) in PEM, for ControlPlane.start(tls=...)
        and ObjectStore.start(tls=...)."""
        return self.key_file.read_bytes(), self.certificate_file.read_bytes()
