"""A stand-in for the dashboard's command-line login page.

`orbo auth login` (and any command that finds no usable token) prints
"<dashboard>/cli-login?callback_port=<port>" and waits for the page to call
back http://127.0.0.1:<port>/?token=...&exp=... from the browser. The real
dashboard signs the user in first; this one has a single stand-in user, so
its page only offers the callback.

The command line admits callbacks only from its known dashboard origins, the
production one and the local development one, OWN_ORIGIN below; serve the
page there (`python -m standin --dashboard-port 3000`) to log in by hand.
Tests play the browser themselves with `browser_callback`.
"""

import http.client
import http.server
import json
import re
import threading
import time
import urllib.parse

from .serving import Serving, require_loopback

# The local development dashboard, the origin the command line admits besides
# the production one.
OWN_ORIGIN = "http://localhost:3000"
TOKEN = "standin-token"
TOKEN_LIFETIME = 3600

LOGIN_LINE = re.compile(
    r"To complete your login, open this address in your browser: (?P<base>\S*)/cli-login\?callback_port=(?P<port>\d+)\n")


def login_address(text):
    """(dashboard base, callback port) from the line the command printed, or None."""
    match = LOGIN_LINE.search(text)
    return (match["base"], int(match["port"])) if match else None


def callback_url(port, token, exp):
    """The address the login page asks the browser to fetch."""
    return f"http://127.0.0.1:{port}/?" + urllib.parse.urlencode({"token": token, "exp": str(exp)})


def browser_fetch(url, origin=OWN_ORIGIN, timeout=5.0):
    """GETs `url` as a browser running a page of `origin` does with fetch():
    a simple cross-origin request, no preflight. Returns (status, headers)
    with lower-case header names; status None when the connection ended
    without a reply."""
    parts = urllib.parse.urlsplit(url)
    headers = {
        "Accept": "*/*",
        "Accept-Language": "en-US,en;q=0.9",
        "Origin": origin,
        "Referer": f"{origin}/",
        "Sec-Fetch-Dest": "empty",
        "Sec-Fetch-Mode": "cors",
        "Sec-Fetch-Site": "cross-site",
        "User-Agent": "Mozilla/5.0 (X11; Linux x86_64) stand-in browser",
    }
    # A direct connection: proxy settings of the environment must not apply
    # to a loopback address.
    connection = http.client.HTTPConnection(parts.hostname, parts.port or 80, timeout=timeout)
    try:
        target = parts.path or "/"
        if parts.query:
            target += "?" + parts.query
        connection.request("GET", target, headers=headers)
        try:
            response = connection.getresponse()
        except (http.client.RemoteDisconnected, ConnectionResetError):
            return None, {}
        response.read()
        return response.status, {k.lower(): v for k, v in response.getheaders()}
    finally:
        connection.close()


def browser_callback(port, token=TOKEN, exp=None, origin=OWN_ORIGIN, timeout=5.0):
    """The callback of a login page at `origin` (see browser_fetch)."""
    if exp is None:
        exp = int(time.time()) + TOKEN_LIFETIME
    return browser_fetch(callback_url(port, token, exp), origin, timeout)


def open_login_page(dashboard_url, callback_port, timeout=5.0):
    """(status, page text) of the login page that a stand-in Dashboard serves."""
    parts = urllib.parse.urlsplit(dashboard_url)
    connection = http.client.HTTPConnection(parts.hostname, parts.port or 80, timeout=timeout)
    try:
        connection.request("GET", f"/cli-login?callback_port={callback_port}", headers={"Accept": "text/html"})
        response = connection.getresponse()
        return response.status, response.read().decode()
    finally:
        connection.close()


def page_callback_url(page):
    """The callback address that a login page fetches."""
    match = re.search(r'^const url = "([^"]*)";$', page, re.M)
    return match[1].replace("<\\/", "</") if match else None


def login_page(callback_port):
    """The page for one login: a button that sends the stand-in user's token."""
    url = callback_url(callback_port, TOKEN, int(time.time()) + TOKEN_LIFETIME)
    # A JavaScript string literal that cannot end the script element.
    literal = json.dumps(url).replace("</", "<\\/")
    return f"""<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><title>Stand-in dashboard: command-line login</title></head>
<body>
<h1>Log in the orbo command line</h1>
<p>Signed in as the stand-in user. The command line waits on port {callback_port}.</p>
<button id="login">Complete the login</button>
<p id="result"></p>
<script>
const url = {literal};
const result = document.getElementById("result");
document.getElementById("login").onclick = async () => {{
  try {{
    const reply = await fetch(url);
    result.textContent = reply.ok ? "Logged in: you can close this page."
                                  : "The command line answered " + reply.status + ".";
  }} catch (error) {{
    result.textContent = "The command line did not answer: " + error;
  }}
}};
</script>
</body>
</html>
"""


class _Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path != "/cli-login":
            self._reply(404, "text/plain; charset=utf-8", "not found\n")
            return
        ports = urllib.parse.parse_qs(url.query).get("callback_port", [])
        port = ports[-1] if ports else ""
        if not (port.isascii() and port.isdigit() and 0 < int(port) < 65536):
            self._reply(400, "text/plain; charset=utf-8", "callback_port must be a port number\n")
            return
        self._reply(200, "text/html; charset=utf-8", login_page(int(port)))

    def _reply(self, status, content_type, body):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass


class Dashboard(Serving):
    """Serves the login page on a loopback address until stopped."""

    def __init__(self):
        self._server = None
        self._thread = None
        self.port = None

    def start(self, port=0, host="127.0.0.1"):
        require_loopback(host)
        self._server = http.server.ThreadingHTTPServer((host, port), _Handler)
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, name="standin-dashboard", daemon=True)
        self._thread.start()
        return self.port

    def stop(self):
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._thread.join()
            self._server = None

    @property
    def url(self):
        return f"http://localhost:{self.port}"
