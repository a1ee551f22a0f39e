"""`orbo run` end to end: the installed command against the stand-in control plane."""

import io
import os
import subprocess
import sys
import time
import zipfile

import pytest

from standin.client_home import write_client_home

FRONTEND = "http://dash.example"
NO_DEPLOYMENT = "No deployment provided: run `orbo init` to specify a default deployment to use or provide it " \
                "manually with --deployment"
NO_SPACE = "No space provided: run `orbo init` to specify a default space to use"

SCRIPT = """\
# /// script
# requires-python = ">=3.10"
# dependencies = ["numpy==1.26.0", "pandas==2.2.3"]
# [tools.orbo]
# job_name = "etl"
# env_vars = {STAGE = "test"}
# ///
print("hello")
"""


def success_lines(deployment="`standin` (deploy-standin)", entrypoint="jobs/main.py", job="job-0002"):
    return [
        "✓ Resolve deployment",
        f" ‣ Using deployment {deployment} and space `default` (space-standin)",
        "✓ Create Package - Process Dependencies",
        "✓ Create Package - Create zip file",
        "✓ Create Package - Bundling package",
        "✓ Create Package - Upload package data",
        "✓ Create Package",
        f" ‣ Package: {FRONTEND}/standin/~/packages",
        f" ‣ Entrypoint file: {entrypoint}",
        "✓ Start Remote Job",
        f" ‣ Job Dashboard: {FRONTEND}/standin/space-standin/jobs/{job}",
    ]


class Run:
    """One finished command: its shell status, output, and the RuntimeError text."""

    def __init__(self, result):
        self.status, self.stdout, self.stderr = result

    @property
    def lines(self):
        return self.stdout.splitlines()

    @property
    def error(self):
        """The text of the RuntimeError the command ended with, or None."""
        for line in reversed(self.stderr.splitlines()):
            if line.startswith("RuntimeError: "):
                return line[len("RuntimeError: "):]
        return None


@pytest.fixture
def project(tmp_path):
    root = tmp_path / "project"
    (root / "jobs").mkdir(parents=True)
    (root / "jobs" / "main.py").write_text(SCRIPT)
    (root / "data").mkdir()
    # More than one upload message's worth, and not compressible.
    (root / "data" / "blob.bin").write_bytes(os.urandom(200_000))
    (root / ".env").write_text("SECRET=1\n")
    (root / ".git").mkdir()
    (root / ".git" / "config").write_text("[core]\n")
    return root


@pytest.fixture
def orbo(home, control_plane, project, run_orbo):
    """Runs `orbo ARGS` in the project directory as the user "tester" with
    colours off; keyword arguments change the configuration, `env` the
    environment (None removes a variable)."""

    def run(*args, env=None, **config):
        write_client_home(home, control_plane.url, frontend_url=FRONTEND, **config)
        return Run(run_orbo(*args, cwd=project, env={"USER": "tester", **(env or {})}, timeout=120))

    return run


def archive_names(control_plane):
    upload = control_plane.requests("UploadPackageData")[-1]
    data = control_plane.state.package_data[upload.messages[0].package_id]
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        assert archive.testzip() is None
        return {name: archive.read(name) for name in archive.namelist()}


def test_a_successful_run_prints_each_step_and_the_links(orbo, home):
    run = orbo("run", "jobs/main.py")
    assert run.status == 0, run.stderr
    assert run.lines == success_lines()
    assert run.stderr == ""
    # The archive's temporary directory is gone with the step.
    assert list((home.parent / "tmp").iterdir()) == []


def test_a_run_makes_all_its_calls_over_one_connection(orbo, control_plane):
    run = orbo("run", "jobs/main.py")
    assert run.status == 0, run.stderr
    # CreatePackage, UploadPackageData, CreateJob: three clients, one channel.
    assert len(control_plane.requests()) == 3
    assert len(control_plane.peers()) == 1


def test_the_control_plane_receives_the_package_and_the_job(orbo, control_plane, project):
    run = orbo("run", "jobs/main.py", "first", "--count", "5", "")
    assert run.status == 0, run.stderr

    create = control_plane.requests("CreatePackage")[0]
    assert create.header("authorization") == "Bearer standin-token"
    package = create.message
    assert package.name == "etl"
    assert package.python_version == ">=3.10"
    assert dict(package.pip_dependencies) == {"numpy": "1.26.0", "pandas": "2.2.3", "trasko": "0.4.18"}
    assert dict(package.environment_variables) == {"STAGE": "test"}
    assert package.entrypoint == "jobs/main.py"
    assert package.organization_id == "org-standin"

    upload = control_plane.requests("UploadPackageData")[0]
    sizes = [len(m.data) for m in upload.messages]
    assert len(sizes) >= 4 and max(sizes) == 65536 and all(0 < s <= 65536 for s in sizes)
    assert {m.package_id for m in upload.messages} == {"pkg-0001"}
    assert archive_names(control_plane) == {
        "jobs/main.py": (project / "jobs" / "main.py").read_bytes(),
        "data/blob.bin": (project / "data" / "blob.bin").read_bytes(),
    }

    job = control_plane.requests("CreateJob")[0].message
    assert job.package_id == "pkg-0001"
    assert job.user_id == "tester"
    assert list(job.input_params) == ["first", "--count", "5", ""]
    assert job.execution_location == 3
    assert (job.deployment_id, job.space_id, job.environment_id) == ("deploy-standin", "space-standin", "")


@pytest.mark.parametrize("executor, location", [("docker", 2), ("ec2", 3), ("ray", 3), (None, 3)])
def test_the_executor_chooses_the_execution_location(orbo, control_plane, executor, location):
    args = ["run"] + (["--remote-executor", executor] if executor else []) + ["jobs/main.py"]
    run = orbo(*args)
    assert run.status == 0, run.stderr
    assert control_plane.requests("CreateJob")[0].message.execution_location == location


def test_the_user_id_falls_back_to_username(orbo, control_plane):
    run = orbo("run", "jobs/main.py", env={"USER": None, "USERNAME": "win-user"})
    assert run.status == 0, run.stderr
    assert control_plane.requests("CreateJob")[0].message.user_id == "win-user"


@pytest.mark.parametrize("value, shown, looked_up", [
    ("deploy-abc", "`deploy-abc` (deploy-abc)", False),
    ("deploy-", "`deploy-` (deploy-)", False),
    ("deploy", "`deploy` (deploy-found)", True),
])
def test_a_deployment_option_is_an_id_or_a_name(orbo, control_plane, value, shown, looked_up):
    control_plane.script("GetDeploymentByName", {"deployment": {"deployment_id": "deploy-found",
                                                                "deployment_name": "server-name"}})
    run = orbo("run", "--deployment", value, "jobs/main.py")
    assert run.status == 0, run.stderr
    assert run.lines == success_lines(deployment=shown)
    lookups = control_plane.requests("GetDeploymentByName")
    if looked_up:
        assert [(r.message.deployment_name, r.message.organization_id) for r in lookups] == [(value, "org-standin")]
    else:
        assert lookups == []
    expected_id = "deploy-found" if looked_up else value
    assert control_plane.requests("CreateJob")[0].message.deployment_id == expected_id


def test_a_deployment_option_replaces_the_configured_default(orbo, control_plane):
    run = orbo("run", "--deployment", "deploy-abc", "jobs/main.py", deployment=None)
    assert run.status == 0, run.stderr
    assert run.lines[1] == " ‣ Using deployment `deploy-abc` (deploy-abc) and space `default` (space-standin)"


RESOLVED = success_lines()[:2]
PACKAGED = success_lines()[:9]


@pytest.mark.parametrize("case", [
    dict(name="no deployment", config={"deployment": None}, lines=["✗ Resolve deployment"], error=NO_DEPLOYMENT),
    dict(name="no deployment nor space", config={"deployment": None, "space": None},
         lines=["✗ Resolve deployment"], error=NO_DEPLOYMENT),
    dict(name="no space", config={"space": None}, lines=["✗ Resolve deployment"], error=NO_SPACE),
    dict(name="unknown name", args=["--deployment", "nowhere"], lines=["✗ Resolve deployment"],
         error="Deployment not found: No deployment found with name 'nowhere'"),
    dict(name="unpinned dependency", script=SCRIPT.replace('"numpy==1.26.0"', '"numpy>=1"'),
         lines=RESOLVED + ["✗ Create Package - Process Dependencies", "✗ Create Package"],
         error="Failed to create package"),
    dict(name="package refused", scripts={"CreatePackage": dict(status="PERMISSION_DENIED", details="no")},
         lines=RESOLVED + ["✓ Create Package - Process Dependencies", "✓ Create Package - Create zip file",
                           "✗ Create Package - Bundling package", "✗ Create Package"],
         error="Failed to create package"),
    dict(name="upload refused", scripts={"UploadPackageData": dict(status="UNAVAILABLE", details="full")},
         lines=RESOLVED + ["✓ Create Package - Process Dependencies", "✓ Create Package - Create zip file",
                           "✓ Create Package - Bundling package", "✗ Create Package - Upload package data",
                           "✗ Create Package"],
         error="Failed to create package"),
    dict(name="job refused", scripts={"CreateJob": dict(status="INTERNAL", details="boom")},
         lines=PACKAGED + ["✗ Start Remote Job"], error="Failed to create job"),
    dict(name="reply without a job", scripts={"CreateJob": dict(reply={})},
         lines=PACKAGED + ["✗ Start Remote Job"], error="Failed to get job from response"),
    dict(name="no user", env={"USER": None, "USERNAME": None}, lines=PACKAGED + ["✗ Start Remote Job"],
         error="No user ID found in environment variables USER or USERNAME)"),
], ids=lambda case: case["name"])
def test_the_first_failing_step_ends_the_run(orbo, control_plane, project, home, case):
    if "script" in case:
        (project / "jobs" / "main.py").write_text(case["script"])
    for method, scripted in case.get("scripts", {}).items():
        control_plane.script(method, **scripted)
    run = orbo("run", *case.get("args", []), "jobs/main.py", env=case.get("env"), **case.get("config", {}))
    assert run.status != 0
    assert run.lines == case["lines"]
    assert run.error == case["error"]
    if case["lines"][-1] != "✗ Start Remote Job":
        assert control_plane.requests("CreateJob") == []
    assert list((home.parent / "tmp").iterdir()) == []


@pytest.mark.parametrize("entry, error", [
    ("jobs/missing.py", "IO error: No such file or directory (os error 2)"),
    ("jobs", "IO error: Is a directory (os error 21)"),
])
def test_an_unreadable_entry_file_fails_before_any_step(orbo, control_plane, entry, error):
    run = orbo("run", entry)
    assert run.status != 0
    assert run.stdout == ""
    assert run.error == error
    assert control_plane.requests() == []


def test_the_archive_leaves_out_hidden_ignored_and_temporary_files(orbo, control_plane, project):
    (project / ".ignore").write_text("*.log\n")
    (project / "run.log").write_text("noise\n")
    (project / "scratch").mkdir()
    # The archive is built inside the project here; it must not pack itself.
    run = orbo("run", "jobs/main.py", env={"TMPDIR": str(project / "scratch")})
    assert run.status == 0, run.stderr
    assert sorted(archive_names(control_plane)) == ["data/blob.bin", "jobs/main.py"]
    assert list((project / "scratch").iterdir()) == []


def test_a_project_folder_whose_name_is_not_utf8_is_packed(home, control_plane, run_orbo, tmp_path):
    # Its name as text names no folder: the files are found by its bytes.
    folder = os.path.join(os.fsencode(tmp_path), b"q\xfez")
    os.makedirs(os.path.join(folder, b"data"))
    with open(os.path.join(folder, b"zentry.py"), "w") as script:
        script.write(SCRIPT)
    with open(os.path.join(folder, b"data", b"a.txt"), "w") as data:
        data.write("a\n")
    write_client_home(home, control_plane.url, frontend_url=FRONTEND)
    run = Run(run_orbo("run", "zentry.py", cwd=folder, env={"USER": "tester"}, timeout=120))
    assert run.status == 0, run.stderr
    assert archive_names(control_plane) == {"data/a.txt": b"a\n", "zentry.py": SCRIPT.encode()}


# Keeps re-saving the file at argv[2] as a prefix of the file at argv[1]:
# truncated to nothing, then written back a MiB at a time, over and over.
PREFIX_WRITER = """\
import os, sys
master = open(sys.argv[1], "rb").read()
fd = os.open(sys.argv[2], os.O_WRONLY)
while True:
    os.ftruncate(fd, 0)
    for at in range(0, len(master), 1 << 20):
        os.pwrite(fd, master[at:at + (1 << 20)], at)
"""


def test_a_file_rewritten_while_archived_is_held_as_read_and_named_on_standard_error(orbo, control_plane, project,
                                                                                    tmp_path):
    line = b"".join(b"line %d of a log that a program keeps writing\n" % i for i in range(400_000))
    master = tmp_path / "master.txt"
    master.write_bytes(line[: 16 << 20])
    (project / "data" / "log.txt").write_bytes(master.read_bytes())
    writer = subprocess.Popen([sys.executable, "-c", PREFIX_WRITER, str(master), str(project / "data" / "log.txt")])
    try:
        # Writing a MiB takes a fraction of the time that compressing one
        # does; more runs make room for a loaded machine that held the
        # writer back through one of them.
        for _ in range(5):
            run = orbo("run", "jobs/main.py")
            assert run.status == 0, run.stderr
            if "Warning:" in run.stderr:
                break
    finally:
        writer.kill()
        writer.wait()
    held = archive_names(control_plane)["data/log.txt"]
    assert master.read_bytes().startswith(held)
    # Only the job's number tells the runs apart.
    assert run.lines[:-1] == success_lines()[:-1]
    assert run.stderr == ("Warning: data/log.txt changed while it was archived; "
                          f"the package holds the {len(held)} bytes read\n")


# Swaps the entries argv[1] and argv[2] of one directory every 50 us, as
# renameat2(2) with RENAME_EXCHANGE does: anyone who may write in a shared
# project can make one of its directories a link to elsewhere and back.
DIRECTORY_SWAPPER = """\
import ctypes, os, sys, time
libc = ctypes.CDLL(None, use_errno=True)
at_fdcwd, rename_exchange = -100, 2
a, b = (os.fsencode(path) for path in sys.argv[1:3])
while True:
    if libc.renameat2(at_fdcwd, a, at_fdcwd, b, rename_exchange) != 0:
        sys.exit(os.strerror(ctypes.get_errno()))
    time.sleep(50e-6)
"""


def test_a_directory_swapped_for_a_link_to_elsewhere_packs_nothing_from_there(orbo, control_plane, project, tmp_path):
    inside, outside = project / "data" / "d", tmp_path / "outside"
    for directory, text in ((inside, b"inside\n"), (outside, b"outside\n")):
        directory.mkdir()
        for index in range(200):
            (directory / f"f{index:03}.txt").write_bytes(text)
    (outside / "secret.txt").write_bytes(b"outside\n")
    (project / "data" / ".dl").symlink_to(outside)
    swapper = subprocess.Popen([sys.executable, "-c", DIRECTORY_SWAPPER, str(inside), str(project / "data" / ".dl")])
    packages = failures = 0
    try:
        deadline = time.monotonic() + 60
        while packages < 12 and time.monotonic() < deadline:
            control_plane.reset()
            run = orbo("run", "jobs/main.py")
            assert swapper.poll() is None, "the swapper stopped"
            if run.status != 0:
                # A directory that became a link between the walk and the
                # opening of its files fails the archive: it is no way out.
                assert run.error == "Failed to create package", run.stderr
                failures += 1
                continue
            packages += 1
            held = archive_names(control_plane)
            from_elsewhere = sorted(name for name, data in held.items() if data == b"outside\n")
            assert from_elsewhere == [], f"{len(from_elsewhere)} entries from outside the project"
    finally:
        swapper.kill()
        swapper.wait()
    assert packages > 0, f"{failures} runs failed, none packed"


# Keeps rewriting the file at argv[1] in place, from its end to its start, 64
# KiB at a time: 16-byte records "VVVVVV:IIIIIIII\n" (version and record index
# in hex), the version one higher on every pass.
BACK_TO_FRONT_WRITER = """\
import os, sys
path = sys.argv[1]
records = os.path.getsize(path) // 16
data = bytearray(b"".join(b"000000:%08x\\n" % i for i in range(records)))
fd = os.open(path, os.O_WRONLY)
block = 1 << 16
version = 1
while True:
    digits = b"%06x" % version
    for k in range(6):
        data[k::16] = digits[k:k + 1] * records
    for at in range(len(data) - block, -1, -block):
        os.pwrite(fd, data[at:at + block], at)
    version += 1
"""


def versions_in(held):
    """The version of each whole record, checking that each is in its place."""
    versions = []
    for at in range(0, len(held) - len(held) % 16, 16):
        record = held[at:at + 16]
        assert record[6:7] == b":" and record[15:16] == b"\n", (at, record)
        assert int(record[7:15], 16) == at // 16, (at, record)
        versions.append(int(record[:6], 16))
    return versions


@pytest.mark.long
def test_a_file_rewritten_back_to_front_is_held_as_one_reading_front_to_back(orbo, control_plane, project):
    # Read front to back, a file that is rewritten back to front can only show
    # versions that never go back; pieces read side by side and joined whatever
    # their time showed an older version after a newer one in most runs.
    path = project / "data" / "versions.bin"
    path.write_bytes(b"".join(b"000000:%08x\n" % i for i in range((24 << 20) // 16)))
    writer = subprocess.Popen([sys.executable, "-c", BACK_TO_FRONT_WRITER, str(path)])
    try:
        for run_number in range(10):
            run = orbo("run", "jobs/main.py")
            assert run.status == 0, run.stderr
            versions = versions_in(archive_names(control_plane)["data/versions.bin"])
            going_back = [at for at in range(1, len(versions)) if versions[at] < versions[at - 1]]
            assert going_back == [], (f"run {run_number}: record {going_back[0]} holds version "
                                      f"{versions[going_back[0]]} after {versions[going_back[0] - 1]}")
    finally:
        writer.kill()
        writer.wait()


def test_ctrl_c_while_waiting_for_the_control_plane_stops_the_run(home, control_plane, project, start_orbo):
    write_client_home(home, control_plane.url, frontend_url=FRONTEND)
    control_plane.script("CreateJob", delay=5)
    process = start_orbo("run", "jobs/main.py", cwd=project, env={"USER": "tester"})
    # Interrupt once the job request is on its way.
    process.wait_for("Entrypoint file")
    assert control_plane.wait_for_requests(1, "CreateJob")
    started = time.monotonic()
    process.interrupt()
    status, stdout, stderr = process.finish()
    assert time.monotonic() - started < 3
    assert status == 130
    assert stderr.rstrip().splitlines()[-1] == "KeyboardInterrupt"
    assert stdout.splitlines()[-2:] == [" ‣ Entrypoint file: jobs/main.py", "✗ Start Remote Job"]


# ---------------------------------------------------------------- what is no file, where a file belongs

# Under a memory cap, so that a reader of /dev/zero ends with an error (the
# test then fails) rather than taking the machine's memory.
_CAPPED_MAIN = "import resource\nresource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))\norbo.main()"


def _replace_with(path, kind):
    """Puts a FIFO without a writer, or a link to /dev/zero, at `path`."""
    path.parent.mkdir(parents=True, exist_ok=True)
    if path.exists() or path.is_symlink():
        path.unlink()
    if kind == "fifo":
        os.mkfifo(path)
    else:
        path.symlink_to("/dev/zero")


@pytest.mark.parametrize("kind", ["fifo", "link to /dev/zero"])
@pytest.mark.parametrize("where, error", [
    ("config", "Config parsing error"),
    ("pyproject", "IO error: not a regular file"),
    ("pyproject in a shared folder above the script", "IO error: not a regular file"),
    ("entry script", "IO error: not a regular file"),
])
def test_what_is_no_file_where_a_file_belongs_fails_at_once(home, control_plane, project, run_orbo, tmp_path,
                                                             kind, where, error):
    # A FIFO was waited on for ever, /dev/zero read until memory ran out.
    write_client_home(home, control_plane.url, frontend_url=FRONTEND)
    entry = "jobs/main.py"
    if where == "config":
        _replace_with(home / ".orbo" / "config.yaml", kind)
    elif where == "pyproject":
        _replace_with(project / "jobs" / "pyproject.toml", kind)
    elif where == "entry script":
        _replace_with(project / entry, kind)
    else:
        # Another local user's file in a shared temporary folder: the search
        # for pyproject.toml walks up from a script outside the project.
        shared = tmp_path / "shared"
        (shared / "scripts").mkdir(parents=True)
        (shared / "scripts" / "job.py").write_text(SCRIPT)
        _replace_with(shared / "pyproject.toml", kind)
        entry = str(shared / "scripts" / "job.py")
    started = time.monotonic()
    run = Run(run_orbo(argv=["orbo", "run", entry], code=_CAPPED_MAIN, cwd=project, env={"USER": "tester"},
                       timeout=20))
    assert time.monotonic() - started < 15
    assert run.status != 0
    assert run.stdout == ""
    assert run.error == error
    assert control_plane.requests() == []


def test_a_token_cache_that_is_no_file_is_no_cache(home, control_plane, project, start_orbo):
    # Neither waited on nor read: the login starts as with no cache at all.
    cache = home / ".orbo" / "auth_token.json"
    for kind in ("fifo", "link to /dev/zero"):
        if cache.is_symlink() or cache.exists():
            cache.unlink()  # writing the home would wait on the FIFO of the round before
        write_client_home(home, control_plane.url, frontend_url=FRONTEND)
        _replace_with(cache, kind)
        process = start_orbo("spaces", "list")
        try:
            process.wait_for("To complete your login, open this address in your browser", timeout=10)
        finally:
            process.kill()
        assert control_plane.requests() == []


def _deep_key(parts):
    return ".".join(["a"] * parts)


# 100,000 parts crashed the wheel's build; how many the stack holds depends on
# the compiler's frames, and a million crash every build.
@pytest.mark.parametrize("parts", [100_000, 1_000_000])
@pytest.mark.parametrize("where", ["block", "pyproject"])
def test_a_key_of_100000_parts_is_passed_over_and_the_run_succeeds(orbo, control_plane, project, where, parts):
    # The TOML parser followed each part one level deeper and crashed.
    if where == "block":
        (project / "jobs" / "main.py").write_text(
            f"# /// script\n# {_deep_key(parts)} = 1\n# [tools.orbo]\n# job_name = \"deep\"\n# ///\nprint(1)\n")
    else:
        (project / "jobs" / "pyproject.toml").write_text(f"[{_deep_key(parts)}]\n")
    run = orbo("run", "jobs/main.py", env={"ORBO_LOG": "warn"})
    assert run.status == 0, run.stderr
    assert run.lines == success_lines()
    package = control_plane.requests("CreatePackage")[0].message
    if where == "block":
        assert "Failed to parse TOML metadata: key or table nests deeper than 1024 levels at line 1, column 2049" \
            in run.stderr
        # No block: every default.
        assert (package.name, package.python_version) == ("main", "3.11")
        assert dict(package.pip_dependencies) == {"trasko": "0.4.18"}
    else:
        # The pyproject is passed over without a record; the block holds.
        assert "TOML" not in run.stderr
        assert (package.name, package.python_version) == ("etl", ">=3.10")
        assert dict(package.pip_dependencies) == {"numpy": "1.26.0", "pandas": "2.2.3", "trasko": "0.4.18"}
