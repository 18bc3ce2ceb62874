"""Two clients of one network file system changing one store: what the store keeps.

    sudo python tools/netfs/run.py                                    # GlusterFS volume defaults, 3 runs
    sudo python tools/netfs/run.py --option performance.open-behind=off
    sudo python tools/netfs/run.py --config defaults --config performance.open-behind=off \\
        --config performance.open-behind=off,performance.stat-prefetch=off
    sudo python tools/netfs/run.py --fs cephfs --config mds_early_reply=false

Needs root, /dev/fuse and the module installed in the interpreter that runs this script (or
the one given with --python). Mounts the file system twice (the second client in a network
namespace of its own, reaching the servers through loopback relays) and runs writer processes
on both mounts and one reader per mount. Everything it started is stopped and removed on the
way out, also after an error or Ctrl-C.

GlusterFS (the default): installs glusterfs-server and glusterfs-client with apt-get when they
are missing, starts its own glusterd (pid file, working, run and log directories in a temporary
directory) and makes a one-brick volume per configuration; options are volume options.

CephFS (--fs cephfs): installs ceph-mon, ceph-mgr, ceph-osd, ceph-mds and ceph-fuse with apt-get
when they are missing, and starts a one-node cluster per configuration in a temporary directory
of its own (conf, data, logs, sockets, ports on 127.0.0.1; a memstore OSD, auth none), with two
ceph-fuse clients; options are Ceph settings, which the daemons and the clients all read.
"""

import argparse
import collections
import contextlib
import ctypes
import errno
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import uuid
from pathlib import Path

GLUSTERD_PORT = 24007
LOOPBACK = "127.0.0.1"
CEPH_PACKAGES = ("ceph-mon", "ceph-mgr", "ceph-osd", "ceph-mds", "ceph-fuse")
CEPH_TOOLS = ("ceph", "monmaptool", "ceph-mon", "ceph-mgr", "ceph-osd", "ceph-mds", "ceph-fuse")
# The monitor's port, then those the other daemons bind (an OSD takes four): searched from here.
CEPH_FIRST_PORT, CEPH_PORTS = 26800, 12
PRODUCT_PREFIX = "netfs"
CLONE_NEWNET = 0x40000000


# --- the processes that use the store -----------------------------------------------------------


def import_store(kind: str):
    if kind == "reference":
        sys.path.insert(0, str(Path(__file__).resolve().parents[2]))
        from reference import store

        return store
    import tarnel.inspection.modules.dent.marks as marks

    return marks


def error_kind(error: BaseException) -> str:
    if isinstance(error, OSError) and error.errno is not None:
        return f"{type(error).__name__}({errno.errorcode.get(error.errno, error.errno)})"
    if isinstance(error, ValueError) and "unusable" in str(error):
        return "ValueError(unusable file)"
    return type(error).__name__


class Errors:
    """Errors counted by kind, with the first of each kind as it was raised."""

    def __init__(self) -> None:
        self.counts: collections.Counter[str] = collections.Counter()
        self.examples: dict[str, str] = {}

    def add(self, operation: str, error: BaseException) -> None:
        kind = error_kind(error)
        self.counts[kind] += 1
        self.examples.setdefault(kind, f"{operation}: {error!r}")


def wait_for(path: Path) -> None:
    while not path.exists():
        time.sleep(0.005)


def writer_main(args) -> None:
    """Adds `frames` frames, then marks each; prints what it did as one JSON line."""
    store = import_store(args.store)
    mark = getattr(store, "Mark", None) or import_store("module").Mark
    wait_for(Path(args.start))
    added, marked, errors = [], [], Errors()
    for index in range(args.frames):
        try:
            name = store.add_frame(args.product, f"w{args.worker}.png", image_bytes(args.worker, index))
            added.append([name, index])
        except Exception as error:  # noqa: BLE001 - counted by kind
            errors.add("add_frame", error)
    for name, index in added:
        point = mark(args.worker, index)
        try:
            store.set_marks(args.product, name, [point])
            marked.append([name, point.as_dict()])
        except Exception as error:  # noqa: BLE001 - counted by kind
            errors.add("set_marks", error)
    report = {"worker": args.worker, "added": added, "marked": marked}
    print(json.dumps({**report, "errors": errors.counts, "examples": errors.examples}))


def reader_main(args) -> None:
    """Reads the store until told to stop; counts the reads that saw fewer frames or marks than an
    earlier read: an empty store, or an older document."""
    store = import_store(args.store)
    wait_for(Path(args.start))
    stop = Path(args.stop)
    most = [0, 0]
    reads = empty = older = 0
    errors = Errors()
    while not stop.exists():
        operation = ("load", "summary")[reads % 2]
        try:
            if reads % 2:
                counts = store.summary(args.product)
                seen = [counts["total"], counts["marked"]]
            else:
                frames = store.load(args.product)["frames"]
                seen = [len(frames), sum(1 for record in frames.values() if record["points"])]
        except Exception as error:  # noqa: BLE001 - counted by kind
            errors.add(operation, error)
            continue
        reads += 1
        if seen[0] == 0 and most[0] > 0:
            empty += 1
        elif seen[0] < most[0] or seen[1] < most[1]:
            older += 1
        most = [max(most[0], seen[0]), max(most[1], seen[1])]
    report = {"reads": reads, "empty": empty, "older": older, "errors": errors.counts, "examples": errors.examples}
    print(json.dumps(report))


def image_bytes(worker: int, index: int) -> bytes:
    return f"frame {worker}/{index}\n".encode() * 8


# --- loopback relays into a network namespace ---------------------------------------------------


def setns(fd: int) -> None:
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.setns(fd, CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "setns")


def relay_main(args) -> None:
    """Listens on `address:port` inside the namespace and carries each connection to the same
    address and port outside it."""
    home = os.open("/proc/self/ns/net", os.O_RDONLY)
    inside = os.open(f"/run/netns/{args.netns}", os.O_RDONLY)
    setns(inside)
    listeners = []
    for port in args.port:
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((args.address, port))
        listener.listen(64)
        listeners.append(listener)
    setns(home)
    for listener in listeners:
        threading.Thread(target=accept_loop, args=(listener, args.address), daemon=True).start()
    print("ready", flush=True)
    signal.sigwait({signal.SIGTERM, signal.SIGINT})


def accept_loop(listener: socket.socket, address: str) -> None:
    port = listener.getsockname()[1]
    while True:
        inner, _ = listener.accept()
        try:
            outer = socket.create_connection((address, port))
        except OSError:
            inner.close()
            continue
        # Small requests go out at once, as they would without the relay.
        for end in (inner, outer):
            end.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for source, target in ((inner, outer), (outer, inner)):
            threading.Thread(target=pump, args=(source, target), daemon=True).start()


def pump(source: socket.socket, target: socket.socket) -> None:
    with contextlib.suppress(OSError):
        while chunk := source.recv(65536):
            target.sendall(chunk)
    with contextlib.suppress(OSError):
        target.shutdown(socket.SHUT_WR)


# --- the volume, its clients, and cleaning up -----------------------------------------------------


class Cleanup:
    """Undo steps, run newest first; each runs once even when an earlier one failed."""

    def __init__(self) -> None:
        self.steps: list[tuple[str, object]] = []

    def push(self, what: str, step) -> None:
        self.steps.append((what, step))

    def run(self) -> None:
        while self.steps:
            what, step = self.steps.pop()
            try:
                step()
            except Exception as error:  # noqa: BLE001 - reported, the rest still runs
                print(f"cleanup: {what}: {error}", file=sys.stderr)


def stop_process(process: subprocess.Popen, timeout: float = 10) -> None:
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def stop_pid(pid: int, timeout: float = 10) -> None:
    with contextlib.suppress(ProcessLookupError):
        os.kill(pid, signal.SIGTERM)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            os.kill(pid, 0)
            if Path(f"/proc/{pid}/stat").read_text().split(") ")[-1].startswith("Z"):
                return
            time.sleep(0.05)
        os.kill(pid, signal.SIGKILL)


def run(command: list[str], **kwargs) -> subprocess.CompletedProcess:
    return subprocess.run(command, check=True, capture_output=True, text=True, **kwargs)


def ensure_packages(tools: tuple[str, ...], packages: tuple[str, ...]) -> None:
    """Installs `packages` with apt-get unless every one of `tools` is on PATH."""
    if all(shutil.which(tool) for tool in tools):
        return
    environment = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    install = ["apt-get", "install", "-y", "-q", *packages]
    if subprocess.run(install, env=environment).returncode != 0:
        subprocess.run(["apt-get", "update", "-q"], env=environment, check=True)
        subprocess.run(install, env=environment, check=True)


def host_address() -> str:
    # GlusterFS refuses loopback addresses for a brick, so the brick is named by this host's own.
    output = run(["ip", "-4", "-o", "addr", "show", "scope", "global"]).stdout
    found = re.search(r"inet (\d+\.\d+\.\d+\.\d+)/", output)
    if not found:
        raise SystemExit("no global IPv4 address to name the brick by (give one with --address)")
    return found.group(1)


class Glusterd:
    def __init__(self, base: Path, cleanup: Cleanup) -> None:
        with socket.socket() as probe:
            if probe.connect_ex(("127.0.0.1", GLUSTERD_PORT)) == 0:
                raise SystemExit(f"port {GLUSTERD_PORT} is taken: is another glusterd running?")
        self.base = base
        for name in ("work", "run", "log"):
            (base / name).mkdir()
        self.socket = base / "glusterd.socket"
        self.pid_file = base / "glusterd.pid"
        volfile = base / "glusterd.vol"
        volfile.write_text(
            "volume management\n"
            "    type mgmt/glusterd\n"
            f"    option working-directory {base / 'work'}\n"
            f"    option run-directory {base / 'run'}\n"
            f"    option logging-directory {base / 'log'}\n"
            f"    option glusterd-sockfile {self.socket}\n"
            "    option transport-type socket\n"
            f"    option transport.socket.listen-port {GLUSTERD_PORT}\n"
            "    option ping-timeout 0\n"
            "    option event-threads 1\n"
            "end-volume\n"
        )
        log = base / "log" / "glusterd.log"
        self.process = subprocess.Popen(
            ["glusterd", "-N", "-f", str(volfile), "-p", str(self.pid_file), "-l", str(log)],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        cleanup.push("stop glusterd", self.stop)
        deadline = time.monotonic() + 30
        while subprocess.run(self.cli("volume", "list"), capture_output=True).returncode != 0:
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise SystemExit(f"glusterd did not start; see {log}")
            time.sleep(0.2)

    def cli(self, *words: str) -> list[str]:
        return ["gluster", f"--glusterd-sock={self.socket}", "--mode=script", *words]

    def __call__(self, *words: str) -> str:
        return run(self.cli(*words)).stdout

    def stop(self) -> None:
        pid = int(self.pid_file.read_text()) if self.pid_file.exists() else self.process.pid
        stop_pid(pid)
        stop_process(self.process)


class Volume:
    """A started one-brick volume with the given options, and the leftovers of its brick process."""

    def __init__(self, glusterd: Glusterd, name: str, address: str, options: list[tuple[str, str]], cleanup):
        self.glusterd, self.name, self.address = glusterd, name, address
        self.brick = glusterd.base / "bricks" / name
        self.brick.parent.mkdir(exist_ok=True)
        # "force": the brick lies on the root file system.
        glusterd("volume", "create", name, f"{address}:{self.brick}", "force")
        cleanup.push(f"delete volume {name}", lambda: glusterd("volume", "delete", name))
        for key, value in options:
            glusterd("volume", "set", name, key, value)
        glusterd("volume", "start", name)
        cleanup.push(f"stop volume {name}", self.stop)
        status = glusterd("volume", "status", name, "--xml")
        self.port = int(re.search(r"<port>(\d+)</port>", status).group(1))
        self.brick_pid = int(re.search(r"<pid>(\d+)</pid>", status).group(1))
        arguments = Path(f"/proc/{self.brick_pid}/cmdline").read_bytes().split(b"\0")
        # The brick's socket for glusterd lies outside the run directory, whatever it says.
        self.brick_socket = Path(os.fsdecode(arguments[arguments.index(b"-S") + 1])) if b"-S" in arguments else None

    def stop(self) -> None:
        self.glusterd("volume", "stop", self.name, "force")
        stop_pid(self.brick_pid)
        if self.brick_socket is not None:
            self.brick_socket.unlink(missing_ok=True)


class Namespace:
    """A network namespace with only loopback, where the servers' ports are relayed to this host's."""

    def __init__(self, name: str, address: str, ports: list[int], cleanup: Cleanup) -> None:
        self.name = name
        run(["ip", "netns", "add", name])
        cleanup.push(f"delete network namespace {name}", lambda: run(["ip", "netns", "delete", name]))
        run(["ip", "-n", name, "link", "set", "lo", "up"])
        if not address.startswith("127."):  # loopback holds 127.0.0.0/8 once it is up
            run(["ip", "-n", name, "addr", "add", f"{address}/32", "dev", "lo"])
        command = [sys.executable, __file__, "_relay", "--netns", name, "--address", address]
        for port in ports:
            command += ["--port", str(port)]
        self.relay = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
        cleanup.push("stop relay", lambda: stop_process(self.relay))
        if self.relay.stdout.readline().strip() != "ready":
            raise SystemExit("the loopback relay did not start")

    def command(self, command: list[str]) -> list[str]:
        return ["nsenter", f"--net=/run/netns/{self.name}", *command]


class Mount:
    """A FUSE client that `command` runs in the foreground, mounting `point`, in `namespace` if any."""

    def __init__(self, command: list[str], point: Path, log: Path, cleanup: Cleanup, namespace=None) -> None:
        self.point = point
        point.mkdir(parents=True)
        if namespace is not None:
            command = namespace.command(command)
        self.process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cleanup.push(f"unmount {point}", self.unmount)
        deadline = time.monotonic() + 30
        while not os.path.ismount(point):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise SystemExit(f"mounting {point} failed; see {log}")
            time.sleep(0.1)
        # The mount answers once the client has reached the brick.
        while True:
            try:
                os.listdir(point)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)

    def unmount(self) -> None:
        if os.path.ismount(self.point) and subprocess.run(["umount", str(self.point)]).returncode != 0:
            subprocess.run(["umount", "-l", str(self.point)])
        stop_process(self.process)


class CephCluster:
    """A one-node Ceph cluster in `work`: its own conf, data, logs, sockets and ports on 127.0.0.1, one
    monitor, manager, memstore OSD and MDS, pools of one replica, auth none, and one file system.
    `options` go into the conf's [global] section, so they reach the daemons and the clients alike."""

    def __init__(self, work: Path, options: list[tuple[str, str]], cleanup: Cleanup) -> None:
        self.work, self.cleanup = work, cleanup
        self.log, data, sockets = work / "log", work / "data", work / "run"
        for directory in (self.log, data, sockets):
            directory.mkdir(parents=True)
        self.ports = free_ports(CEPH_PORTS)
        fsid = str(uuid.uuid4())
        settings = {
            "fsid": fsid,
            "mon host": f"v2:{LOOPBACK}:{self.ports[0]}",
            "public addr": LOOPBACK,
            "ms bind msgr1": "false",
            "ms bind port min": str(self.ports[1]),
            "ms bind port max": str(self.ports[-1]),
            "auth cluster required": "none",
            "auth service required": "none",
            "auth client required": "none",
            "keyring": "/dev/null",
            "run dir": str(sockets),
            "admin socket": f"{sockets}/$name.asok",
            "pid file": f"{sockets}/$name.pid",
            "log file": f"{self.log}/$name.log",
            "crash dir": str(work / "crash"),
            "mon data": f"{data}/$name",
            "mgr data": f"{data}/$name",
            "osd data": f"{data}/$name",
            "mds data": f"{data}/$name",
            "osd objectstore": "memstore",
            "memstore device bytes": str(4 << 30),
            "osd pool default size": "1",
            "osd pool default min size": "1",
            "osd pool default pg autoscale mode": "off",
            "osd crush chooseleaf type": "0",
            "mon allow pool size one": "true",
            "mon warn on pool no redundancy": "false",
            **dict(options),
        }
        # The two clients are both client.admin: their sockets and logs are told apart by pid.
        clients = {"admin socket": f"{sockets}/$name.$pid.asok", "log file": f"{self.log}/$name.$pid.log"}
        self.conf = work / "ceph.conf"
        self.conf.write_text(
            "".join(
                f"[{section}]\n" + "".join(f"{key} = {value}\n" for key, value in values.items())
                for section, values in (("global", settings), ("client", clients))
            )
        )
        monmap = work / "monmap"
        run(["monmaptool", "--create", "--fsid", fsid, "--addv", "a", f"[v2:{LOOPBACK}:{self.ports[0]}]", str(monmap)])
        run(["ceph-mon", "-c", str(self.conf), "--mkfs", "-i", "a", "--monmap", str(monmap)])
        self.daemon("mon", "a")
        self.ceph("status")
        self.daemon("mgr", "x")
        osd_uuid = str(uuid.uuid4())
        osd = self.ceph("osd", "new", osd_uuid).strip()
        (data / f"osd.{osd}").mkdir()
        run(["ceph-osd", "-c", str(self.conf), "-i", osd, "--mkfs", "--osd-uuid", osd_uuid])
        self.daemon("osd", osd)
        for pool in ("data", "metadata"):
            self.ceph("osd", "pool", "create", f"cephfs_{pool}", "8")
            self.ceph("osd", "pool", "set", f"cephfs_{pool}", "size", "1", "--yes-i-really-mean-it")
        self.ceph("fs", "new", "cephfs", "cephfs_metadata", "cephfs_data")
        self.daemon("mds", "a")
        self.wait("an active MDS", lambda: "up:active" in self.ceph("mds", "stat"))
        self.wait("clean placement groups", self.placement_groups_clean)

    def placement_groups_clean(self) -> bool:
        summary = json.loads(self.ceph("pg", "stat", "--format=json"))["pg_summary"]
        return summary["num_pg_by_state"] == [{"name": "active+clean", "num": summary["num_pgs"]}]

    def ceph(self, *words: str) -> str:
        return run(["ceph", "-c", str(self.conf), "--connect-timeout", "30", *words]).stdout

    def daemon(self, kind: str, ident: str) -> None:
        """Starts ceph-`kind` `ident` in the foreground and stops it, by its pid, on the way out."""
        output = (self.log / f"{kind}.{ident}.out").open("w")
        process = subprocess.Popen(
            [f"ceph-{kind}", "-f", "-c", str(self.conf), "-i", ident], stdout=output, stderr=subprocess.STDOUT
        )
        output.close()
        self.cleanup.push(f"stop ceph-{kind} {ident}", lambda: stop_process(process))
        time.sleep(0.5)
        if process.poll() is not None:
            raise SystemExit(f"ceph-{kind} {ident} did not start; see {self.log}")

    def wait(self, what: str, condition, timeout: float = 120) -> None:
        deadline = time.monotonic() + timeout
        while not condition():
            if time.monotonic() > deadline:
                raise SystemExit(f"no {what} after {timeout:.0f} s; see {self.log}")
            time.sleep(0.5)


def free_ports(count: int) -> list[int]:
    """`count` consecutive TCP ports that nothing listens on at 127.0.0.1."""
    for first in range(CEPH_FIRST_PORT, 65536 - count, count):
        if all(port_is_free(port) for port in range(first, first + count)):
            return list(range(first, first + count))
    raise SystemExit(f"no {count} consecutive free ports")


def port_is_free(port: int) -> bool:
    with socket.socket() as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind((LOOPBACK, port))
        except OSError:
            return False
    return True


# --- one run ------------------------------------------------------------------------------------


def one_run(args, mounts: list[Mount], served: Path, product: str, signals: Path) -> dict:
    """One load on the store `product`; `served` is where the file system's files are read at the end
    (the brick, or a mount)."""
    start, stop = signals / f"{product}.start", signals / f"{product}.stop"
    script = [args.python, __file__]
    common = ["--store", args.store, "--product", product, "--start", str(start)]
    writers, readers = [], []
    for worker in range(args.writers):
        root = mounts[worker % len(mounts)].point / "artifacts"
        command = [*script, "_writer", *common, "--worker", str(worker), "--frames", str(args.frames)]
        writers.append(spawn(command, root))
    for mount in mounts:
        readers.append(spawn([*script, "_reader", *common, "--stop", str(stop)], mount.point / "artifacts"))
    try:
        began = time.monotonic()
        start.touch()
        written = [finish(process) for process in writers]
        elapsed = time.monotonic() - began
        stop.touch()
        seen = [finish(process) for process in readers]
    finally:
        for process in writers + readers:
            stop_process(process)
    return judge(written, seen, served / "artifacts" / "products" / product / "dent", elapsed)


def spawn(command: list[str], root: Path) -> subprocess.Popen:
    environment = dict(os.environ, TARNEL_ARTIFACTS=str(root))
    return subprocess.Popen(command, env=environment, stdout=subprocess.PIPE, text=True)


def finish(process: subprocess.Popen) -> dict:
    output, _ = process.communicate()
    if process.returncode != 0:
        raise SystemExit(f"a store process failed with status {process.returncode}")
    return json.loads(output)


def judge(written: list[dict], seen: list[dict], bundle: Path, elapsed: float) -> dict:
    """Compares what the writers were told with what the file system holds."""
    errors = collections.Counter()
    for report in written:
        errors.update(report["errors"])
    reader_errors = collections.Counter()
    for report in seen:
        reader_errors.update({f"reader {kind}": count for kind, count in report["errors"].items()})
    examples = {}
    for report in written + seen:
        for kind, example in report["examples"].items():
            examples.setdefault(kind, example)
    torn = 0
    try:
        frames = json.loads((bundle / "marks.json").read_text(encoding="utf-8"))["frames"]
    except (OSError, ValueError, KeyError, TypeError):
        torn, frames = 1, {}
    lost_frames = sum(1 for report in written for name, _ in report["added"] if name not in frames)
    for report in written:
        for name, index in report["added"]:
            image = bundle / "frames" / name
            torn += image.is_file() and image.read_bytes() != image_bytes(report["worker"], index)
    lost_marks = sum(
        1
        for report in written
        for name, point in report["marked"]
        if name in frames and (frames[name].get("points") != [point] or frames[name].get("reviewed") is not True)
    )
    images = {path.name for path in (bundle / "frames").iterdir()} if (bundle / "frames").is_dir() else set()
    return {
        "lost_frames": lost_frames,
        "lost_marks": lost_marks,
        "errors": errors,
        "torn": torn,
        "unrecorded": len(images - set(frames)),
        "empty_reads": sum(report["empty"] for report in seen),
        "older_reads": sum(report["older"] for report in seen),
        "reads": sum(report["reads"] for report in seen),
        "reader_errors": reader_errors,
        "seconds": elapsed,
        "examples": examples,
    }


def parse_config(text: str) -> list[tuple[str, str]]:
    if text == "defaults":
        return []
    options = []
    for item in text.split(","):
        key, separator, value = item.partition("=")
        if not separator or not key.strip():
            raise argparse.ArgumentTypeError(f"not KEY=VALUE: {item!r}")
        options.append((key.strip(), value.strip()))
    return options


def describe(options: list[tuple[str, str]]) -> str:
    return ", ".join(f"{key}={value}" for key, value in options) or "defaults"


def print_table(rows: list[tuple[str, int, dict]]) -> None:
    header = ["options", "run", "lost frames", "lost marks", "errors", "torn", "unrecorded", "shrunk reads", "s"]
    lines = [header]
    for config, number, result in rows:
        errors = result["errors"] + result["reader_errors"]
        kinds = ", ".join(f"{count} {kind}" for kind, count in sorted(errors.items())) or "0"
        shrunk = f"{result['empty_reads']} empty, {result['older_reads']} older of {result['reads']}"
        cells = [result[key] for key in ("lost_frames", "lost_marks")] + [kinds, result["torn"], result["unrecorded"]]
        lines.append([config, str(number), *map(str, cells), shrunk, f"{result['seconds']:.1f}"])
    widths = [max(len(line[column]) for line in lines) for column in range(len(header))]
    for index, line in enumerate(lines):
        print("| " + " | ".join(cell.ljust(width) for cell, width in zip(line, widths, strict=True)) + " |")
        if index == 0:
            print("|" + "|".join("-" * (width + 2) for width in widths) + "|")


def main_harness(args) -> None:
    if os.geteuid() != 0:
        raise SystemExit("needs root (the servers, FUSE mounts, network namespaces)")
    configs = [parse_config(text) for text in args.config] or [args.option]
    cleanup = Cleanup()
    base = Path(tempfile.mkdtemp(prefix=f"marks-{args.fs}-"))
    cleanup.push(f"remove {base}", lambda: shutil.rmtree(base, ignore_errors=True))

    def interrupted(number, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, interrupted)
    rows = []
    try:
        if args.fs == "glusterfs":
            ensure_packages(("glusterd", "gluster", "glusterfs"), ("glusterfs-server", "glusterfs-client"))
            address = args.address or host_address()
            glusterd = Glusterd(base, cleanup)

            def serve(name, options, cleanup):
                return gluster_clients(args, glusterd, base, name, address, options, cleanup)
        else:
            ensure_packages(CEPH_TOOLS, CEPH_PACKAGES)

            def serve(name, options, cleanup):
                return ceph_clients(args, base / name, name, options, cleanup)

        for index, options in enumerate(configs):
            rows += run_config(args, serve, base / f"marks{os.getpid()}c{index}", options)
    finally:
        cleanup.run()
    print_table(rows)


def run_config(args, serve, work: Path, options) -> list:
    """The runs of one configuration, on the two mounts `serve(name, options, cleanup)` makes."""
    cleanup = Cleanup()
    rows = []
    try:
        mounts, served = serve(work.name, options, cleanup)
        signals = work / "signals"
        signals.mkdir()
        for number in range(1, args.runs + 1):
            result = one_run(args, mounts, served, f"{PRODUCT_PREFIX}{number}", signals)
            rows.append((describe(options), number, result))
            print(f"{describe(options)}, run {number}: {json.dumps(result)}", file=sys.stderr, flush=True)
    finally:
        cleanup.run()
    return rows


def gluster_clients(args, glusterd: Glusterd, base: Path, name: str, address: str, options, cleanup):
    """A volume with `options`, mounted twice; the mounts and the brick."""
    volume = Volume(glusterd, name, address, options, cleanup)

    def mount(client: str, namespace=None) -> Mount:
        log = base / "log" / f"{name}-{client}.log"
        command = ["glusterfs", "-N", f"--volfile-server={address}", f"--volfile-id={name}", f"--log-file={log}"]
        return Mount([*command, str(base / name / client)], base / name / client, log, cleanup, namespace)

    mounts = [mount("client1")]
    namespace = None if args.same_namespace else Namespace(name, address, [GLUSTERD_PORT, volume.port], cleanup)
    mounts.append(mount("client2", namespace))
    return mounts, volume.brick


def ceph_clients(args, work: Path, name: str, options, cleanup):
    """A one-node cluster with `options` and one file system, mounted twice; the mounts, and the first
    mount again as where the files are read at the end."""
    cluster = CephCluster(work, options, cleanup)

    def mount(client: str, namespace=None) -> Mount:
        point = work / client
        command = ["ceph-fuse", "-f", "-c", str(cluster.conf), "--id", "admin", str(point)]
        return Mount(command, point, cluster.log, cleanup, namespace)

    mounts = [mount("client1")]
    namespace = None if args.same_namespace else Namespace(name, LOOPBACK, cluster.ports, cleanup)
    mounts.append(mount("client2", namespace))
    return mounts, mounts[0].point


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command")
    for name, function in (("_writer", writer_main), ("_reader", reader_main)):
        worker = commands.add_parser(name)
        worker.set_defaults(function=function)
        worker.add_argument("--store", default="module")
        worker.add_argument("--product", required=True)
        worker.add_argument("--start", required=True)
        worker.add_argument("--worker", type=int, default=0)
        worker.add_argument("--frames", type=int, default=50)
        worker.add_argument("--stop")
    relay = commands.add_parser("_relay")
    relay.set_defaults(function=relay_main)
    relay.add_argument("--netns", required=True)
    relay.add_argument("--address", required=True)
    relay.add_argument("--port", type=int, action="append", required=True)

    parser.set_defaults(function=main_harness)
    parser.add_argument("--fs", choices=["glusterfs", "cephfs"], default="glusterfs", help="the file system")
    parser.add_argument(
        "--option",
        type=lambda text: parse_config(text)[0],
        action="append",
        default=[],
        metavar="KEY=VALUE",
        help="a volume option (GlusterFS) or a Ceph setting of the daemons and clients (CephFS) for the one"
        " configuration run (repeatable)",
    )
    parser.add_argument(
        "--config",
        action="append",
        default=[],
        metavar="KEY=VALUE,...",
        help='one configuration to run: "defaults" or options, comma-separated (repeatable)',
    )
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--writers", type=int, default=8, help="split evenly over the two clients")
    parser.add_argument("--frames", type=int, default=50, help="frames each writer adds, then marks")
    parser.add_argument("--store", choices=["module", "reference"], default="module")
    parser.add_argument("--python", default=sys.executable, help="the interpreter the store processes run in")
    parser.add_argument("--address", help="GlusterFS: the address to name the brick by (default: this host's first)")
    parser.add_argument("--same-namespace", action="store_true", help="run both clients in this namespace")
    args = parser.parse_args()
    args.function(args)


if __name__ == "__main__":
    main()
