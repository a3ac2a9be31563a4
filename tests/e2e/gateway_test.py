#!/usr/bin/env python3
"""mokta gateway between mokta-sim on a pseudo-terminal and a real MQTT
broker (mosquitto, started by each test on a free loopback port with a
configuration of its own): values published retained, writes taken from set
topics, the broker and the port lost and back, TLS and passwords, and the
configuration's refusals.

Usage: gateway_test.py MOKTA MOKTA_SIM [unittest arguments]

The broker and its clients (mosquitto_sub, mosquitto_pub, mosquitto_passwd)
and openssl come from the packages mosquitto, mosquitto-clients and openssl
(scripts/setup.sh test); without the broker the tests are skipped.
"""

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
import unittest
import uuid
from exit_codes import EXIT_BROKER as EXIT_BROKER_REFUSED, EXIT_OK, EXIT_PORT, EXIT_USAGE

MOKTA = ""
MOKTA_SIM = ""

MOSQUITTO = "/usr/sbin/mosquitto"
CLIENTS = ("mosquitto_sub", "mosquitto_pub", "mosquitto_passwd", "openssl")
MISSING = ([MOSQUITTO] if not os.access(MOSQUITTO, os.X_OK) else []) + [c for c in CLIENTS if shutil.which(c) is None]
SKIP_REASON = "needs " + ", ".join(MISSING) + " (packages mosquitto, mosquitto-clients, openssl: scripts/setup.sh test)"

# Generous bounds that only catch a hang; nothing here times the gateway.
RUN_LIMIT = 60


TIME_FORMAT = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")

# The gates of the test channel, as the configuration gives them, and what
# the test plant holds for each topic level at the start.
CHANNEL = 3
GATES = (
    '["01001", { gate = "01002", name = "setpoint", writable = true }, "01010:4",\n'
    '  { gate = "010030", name = "bit", writable = true },\n'
    '  { gate = "01004.", name = "format", writable = true },\n'
    '  { gate = "01005", name = "fixed" }, "01050"]'
)
START = {"01001": 10, "setpoint": 20, "01010:4": [100, 110, 120, 130], "bit": 0, "format": 2, "fixed": 50}
ABSENT = "01050"  # a parameter the plant lacks: the instrument answers EOT
NAMES = [*START, ABSENT]


def write_plant(path):
    """Instrument 01 with parameters 0..39, value 10 * pno; parameter 4 has
    format code 2."""
    lines = ["[[instrument]]", "id = 0x01", "[instrument.parameters]"]
    for pno in range(40):
        lines.append(f"{pno} = {{ value = {10 * pno}, format = 2 }}" if pno == 4 else f"{pno} = {10 * pno}")
    with open(path, "w", encoding="utf-8") as plant:
        plant.write("\n".join(lines) + "\n")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_until(condition, what, limit=RUN_LIMIT):
    deadline = time.monotonic() + limit
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


def wait_for_handler(process, number=signal.SIGINT):
    """Waits until the process catches the signal (its handler installed), so
    that a signal sent next is handled, not fatal, however slowly the program
    starts."""
    deadline = time.monotonic() + RUN_LIMIT
    while time.monotonic() < deadline and process.poll() is None:
        try:
            with open(f"/proc/{process.pid}/status", encoding="ascii") as status:
                caught = next(line for line in status if line.startswith("SigCgt:"))
        except (OSError, StopIteration):
            caught = "SigCgt: 0"
        if int(caught.split()[1], 16) & (1 << (number - 1)):
            return
        time.sleep(0.01)


def run(*arguments, **options):
    options.setdefault("check", True)
    return subprocess.run(arguments, capture_output=True, text=True, timeout=RUN_LIMIT, **options)


def make_certificates(folder):
    """A CA, a server certificate it signed for 127.0.0.1 and localhost, and
    a second CA that signed nothing here."""
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    for name in ("ca", "other-ca"):
        run(
            "openssl",
            "req",
            "-x509",
            *ec,
            "-keyout",
            os.path.join(folder, name + ".key"),
            "-out",
            os.path.join(folder, name + ".crt"),
            "-days",
            "2",
            "-subj",
            f"/CN=gateway test {name}",
            "-addext",
            "basicConstraints=critical,CA:TRUE",
            "-addext",
            "keyUsage=critical,keyCertSign,cRLSign",
        )
    extensions = os.path.join(folder, "server.ext")
    with open(extensions, "w", encoding="ascii") as out:
        out.write(
            "subjectAltName = IP:127.0.0.1, DNS:localhost\n"
            "basicConstraints = CA:FALSE\n"
            "keyUsage = digitalSignature, keyEncipherment\n"
            "extendedKeyUsage = serverAuth\n"
        )
    csr = os.path.join(folder, "server.csr")
    run("openssl", "req", *ec, "-keyout", os.path.join(folder, "server.key"), "-out", csr, "-subj", "/CN=127.0.0.1")
    run(
        "openssl",
        "x509",
        "-req",
        "-in",
        csr,
        "-CA",
        os.path.join(folder, "ca.crt"),
        "-CAkey",
        os.path.join(folder, "ca.key"),
        "-CAcreateserial",
        "-days",
        "2",
        "-extfile",
        extensions,
        "-out",
        os.path.join(folder, "server.crt"),
    )


class Broker:
    """mosquitto on a loopback port with a configuration of its own: plain,
    TLS (tls = the folder holding ca.crt, server.crt and server.key) or with a
    password file (users = {name: password}). It can be killed and started
    again on the same port."""

    def __init__(self, folder, tls=None, users=None, port=None):
        self.port = port or free_port()
        self.tls = tls
        name = f"broker-{self.port}"
        self.config = os.path.join(folder, name + ".conf")
        self.log = os.path.join(folder, name + ".log")
        lines = [f"listener {self.port} 127.0.0.1", "persistence false"]
        if os.geteuid() == 0:
            lines.append("user root")  # else it would drop to a user that cannot read the folder
        if tls:
            lines += [f"cafile {tls}/ca.crt", f"certfile {tls}/server.crt", f"keyfile {tls}/server.key"]
        # Clients of the test itself (subscribers, publishers) log in as this.
        self.client_options = ["-h", "127.0.0.1", "-p", str(self.port)]
        if tls:
            self.client_options += ["--cafile", os.path.join(tls, "ca.crt")]
        if users:
            passwords = os.path.join(folder, name + ".passwd")
            users = {**users, "observer": "observer"}
            for number, (user, password) in enumerate(users.items()):
                run("mosquitto_passwd", "-b", *(["-c"] if number == 0 else []), passwords, user, password)
            lines += ["allow_anonymous false", f"password_file {passwords}"]
            self.client_options += ["-u", "observer", "-P", "observer"]
        else:
            lines.append("allow_anonymous true")
        with open(self.config, "w", encoding="utf-8") as out:
            out.write("\n".join(lines) + "\n")
        self.process = None

    @property
    def url(self):
        return f"{'mqtts' if self.tls else 'mqtt'}://127.0.0.1:{self.port}"

    def start(self):
        """Starts it and waits until its port takes connections."""
        with open(self.log, "a", encoding="utf-8") as log:
            self.process = subprocess.Popen([MOSQUITTO, "-c", self.config], stdout=log, stderr=subprocess.STDOUT)

        def accepts():
            if self.process.poll() is not None:
                raise AssertionError(f"mosquitto ended ({self.process.returncode}): " + self.read_log())
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                return False

        wait_until(accepts, f"mosquitto on port {self.port}")
        return self

    def read_log(self):
        with open(self.log, encoding="utf-8", errors="replace") as text:
            return text.read()

    def kill(self):
        self.process.kill()
        self.process.wait(timeout=RUN_LIMIT)

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=RUN_LIMIT)
            except subprocess.TimeoutExpired:
                self.kill()


class Message:
    def __init__(self, topic, retained, payload):
        self.topic, self.retained, self.payload = topic, retained, payload

    def json(self):
        return json.loads(self.payload)

    def __repr__(self):
        return f"{self.topic} {'(retained) ' if self.retained else ''}{self.payload!r}"


class Subscriber:
    """mosquitto_sub on the given topic filters; the messages it receives
    are collected on a thread. It returns once subscribed: a probe topic of
    its own is published to until it comes back, so that the retained
    messages of its filters have come before it."""

    def __init__(self, broker, *topics):
        probe = "probe/" + uuid.uuid4().hex
        arguments = ["mosquitto_sub", *broker.client_options, "-q", "1", "-F", "%t %r %x", "-t", probe]
        for topic in topics:
            arguments += ["-t", topic]
        self.process = subprocess.Popen(arguments, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.messages = []
        self.probed = threading.Event()
        self.reader = threading.Thread(target=self._read, args=(probe,), daemon=True)
        self.reader.start()
        deadline = time.monotonic() + RUN_LIMIT
        while not self.probed.is_set():
            if time.monotonic() > deadline or self.process.poll() is not None:
                self.stop()
                raise AssertionError(
                    "mosquitto_sub did not subscribe: " + self.process.stderr.read().decode(errors="replace")
                )
            publish(broker, probe, "probe", check=False)
            self.probed.wait(0.2)

    def _read(self, probe):
        for line in self.process.stdout:
            topic, retained, payload = line.decode().rstrip("\n").split(" ", 2)
            if topic == probe:
                self.probed.set()
                continue
            self.messages.append(Message(topic, retained == "1", bytes.fromhex(payload).decode(errors="replace")))

    def on(self, topic):
        return [m for m in list(self.messages) if m.topic == topic]

    def wait_for(self, condition, what, limit=RUN_LIMIT):
        """Waits until condition(messages) is true; returns its value."""
        deadline = time.monotonic() + limit
        while True:
            value = condition(list(self.messages))
            if value:
                return value
            if time.monotonic() > deadline:
                raise AssertionError(f"no {what} in {list(self.messages)}")
            time.sleep(0.05)

    def wait_for_payload(self, topic, payload):
        """The first message on topic with this payload."""
        return self.wait_for(
            lambda messages: next((m for m in messages if m.topic == topic and m.payload == payload), None),
            f"{payload!r} on {topic}",
        )

    def wait_for_value(self, topic, check, what):
        """The first value message on topic whose JSON passes check."""
        return self.wait_for(
            lambda messages: next((m.json() for m in messages if m.topic == topic and check(m.json())), None),
            f"{what} on {topic}",
        )

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        self.process.wait(timeout=RUN_LIMIT)
        self.reader.join(timeout=RUN_LIMIT)
        self.process.stdout.close()
        self.process.stderr.close()


def publish(broker, topic, payload, check=True):
    """One message through mosquitto_pub; None sends an empty payload."""
    message = ["-n"] if payload is None else ["-m", payload]
    return subprocess.run(
        ["mosquitto_pub", *broker.client_options, "-q", "1", "-t", topic, *message],
        capture_output=True,
        timeout=RUN_LIMIT,
        check=check,
    )


class Simulator:
    """mokta-sim reached through a link, controlled on its standard input,
    with its frames traced to a file (the requests that reach it)."""

    def __init__(self, folder, plant, name="line"):
        self.link = os.path.join(folder, name)
        self.trace = os.path.join(folder, name + ".trace")
        self.errors = open(os.path.join(folder, name + ".errors"), "a", encoding="utf-8")
        self.process = subprocess.Popen(
            [MOKTA_SIM, "--link", self.link, "--plant", plant, "--control", "-", "--trace-file", self.trace],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=self.errors,
            text=True,
        )
        for prefix in ("port: ", "link: "):
            line = self.process.stdout.readline()
            if not line.startswith(prefix):
                raise RuntimeError("mokta-sim did not start: " + line)
        wait_until(lambda: os.path.islink(self.link), "the simulator's link")

    def ask(self, command):
        """One control command, its one-line answer."""
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        return self.process.stdout.readline().rstrip("\n")

    def requests(self):
        """How many requests have reached it."""
        try:
            with open(self.trace, encoding="utf-8") as text:
                return sum(" rx " in line for line in text)
        except FileNotFoundError:
            return 0

    def kill(self):
        self.process.kill()
        self.process.communicate(timeout=RUN_LIMIT)
        self.errors.close()

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.communicate(timeout=RUN_LIMIT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.communicate()
        self.errors.close()


def toml_value(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    return json.dumps(value)


def write_config(path, url, link, prefix, gates=GATES, number=CHANNEL, top=None, **mqtt):
    """A gateway file: top-level keys (interval 200 ms unless given), [mqtt]
    with url and prefix and the keys given, and the test channel."""
    top = {"interval": 200, **(top or {})}
    lines = [f"{key} = {toml_value(value)}" for key, value in top.items()]
    lines += ["[mqtt]", f"url = {toml_value(url)}", f"prefix = {toml_value(prefix)}"]
    lines += [f"{key} = {toml_value(value)}" for key, value in mqtt.items()]
    lines += ["[[channel]]", f"port = {toml_value(link)}", f"number = {number}", f"gates = {gates}"]
    with open(path, "w", encoding="utf-8") as out:
        out.write("\n".join(lines) + "\n")
    return path


class Gateway:
    """mokta gateway CONFIG running in the background, its standard output
    and error in a log file, from the root folder (so that the file's
    relative paths are found through the file's own folder)."""

    def __init__(self, config, env=None):
        self.log_path = config + ".log"
        with open(self.log_path, "w", encoding="utf-8") as log:
            self.process = subprocess.Popen(
                [MOKTA, "gateway", config],
                stdout=log,
                stderr=subprocess.STDOUT,
                cwd="/",
                env={**os.environ, **(env or {})},
            )

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as text:
            return text.read()

    def running(self):
        return self.process.poll() is None

    def stop(self, number=signal.SIGTERM):
        """The signal once its handler is in; the exit code."""
        wait_for_handler(self.process, number)
        self.process.send_signal(number)
        return self.wait()

    def wait(self):
        try:
            return self.process.wait(timeout=RUN_LIMIT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise AssertionError("the gateway did not end: " + self.log()) from None

    def kill(self):
        if self.running():
            self.process.kill()
            self.process.wait(timeout=RUN_LIMIT)


@unittest.skipIf(MISSING, SKIP_REASON)
class GatewayCase(unittest.TestCase):
    """A folder, the test plant on a simulator and a plain broker for each
    test; the gateway started by the test."""

    prefix = "test/hall2"
    broker_options = {}

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="mokta-gateway-")
        self.plant = os.path.join(self.folder, "plant.toml")
        write_plant(self.plant)
        self.sim = self.simulator()
        self.broker = Broker(self.folder, **self.broker_options).start()
        self.addCleanup(self.broker.stop)

    def simulator(self):
        sim = Simulator(self.folder, self.plant)
        self.addCleanup(sim.stop)
        return sim

    def topic(self, *levels):
        return "/".join([self.prefix, *[str(level) for level in levels]])

    def config(self, name="gateway.toml", **options):
        options.setdefault("url", self.broker.url)
        options.setdefault("link", self.sim.link)
        options.setdefault("prefix", self.prefix)
        return write_config(os.path.join(self.folder, name), **options)

    def gateway(self, env=None, **options):
        gateway = Gateway(self.config(**options), env=env)
        self.addCleanup(gateway.kill)
        return gateway

    def subscribe(self, *topics, broker=None):
        subscriber = Subscriber(broker or self.broker, *(topics or (self.prefix + "/#",)))
        self.addCleanup(subscriber.stop)
        return subscriber

    def wait_for_every_value(self, subscriber):
        """The values of every gate, by topic level, once each has one."""

        def every(messages):
            latest = {m.topic: m for m in messages}
            found = {name: latest.get(self.topic(CHANNEL, name)) for name in NAMES}
            return found if all(found.values()) else None

        return subscriber.wait_for(every, "a value of every gate")

    def assertRetainedValues(self, subscriber, expected=START):
        """A fresh subscriber got every gate's value retained, as expected."""
        found = self.wait_for_every_value(subscriber)
        for name, message in found.items():
            with self.subTest(gate=name):
                self.assertTrue(message.retained, message)
                if name in expected:
                    self.assertEqual(message.json()["value"], expected[name], message)


class PublishTest(GatewayCase):
    """What the gateway publishes from the poll."""

    def test_values_status_and_their_types_are_retained(self):
        expected_failure = json.loads(
            run(MOKTA, "--format", "json", "read", self.sim.link, "01050", check=False).stdout
        )[0]
        gateway = self.gateway()
        live = self.subscribe()
        live.wait_for_payload(self.topic("status"), "online")
        self.wait_for_every_value(live)

        fresh = self.subscribe()
        found = self.wait_for_every_value(fresh)
        self.assertTrue(fresh.wait_for_payload(self.topic("status"), "online").retained)
        self.assertTrue(fresh.wait_for_payload(self.topic(CHANNEL, "status"), "ok").retained)
        for name, message in found.items():
            with self.subTest(gate=name):
                self.assertTrue(message.retained, message)
                value = message.json()
                self.assertRegex(value["time"], TIME_FORMAT)
                if name == ABSENT:
                    self.assertIsNone(value["value"], value)
                    self.assertEqual(value["result"], expected_failure["result"], value)
                    self.assertIsInstance(value["error"], str)
                    self.assertNotEqual(value["error"], "")
                    continue
                self.assertEqual((value["value"], value["result"], value["error"]), (START[name], 0, None))
                if isinstance(START[name], list):
                    self.assertTrue(all(type(v) is int for v in value["value"]), value)
                else:
                    self.assertIs(type(value["value"]), int, value)
        self.assertIn(f"connected to {self.broker.url}", gateway.log())
        self.assertTrue(gateway.running(), gateway.log())

    def test_a_changed_value_is_published_and_an_unchanged_one_waits_for_the_heartbeat(self):
        self.gateway()
        live = self.subscribe()
        self.wait_for_every_value(live)
        topic = self.topic(CHANNEL, "01001")
        # With the heartbeat at its 60 s, rounds that read the same value
        # publish nothing more.
        time.sleep(0.5)
        before = len(live.on(topic))
        wait_until(lambda: self.sim.requests() >= 60, "rounds of the poll")
        self.assertEqual(len(live.on(topic)), before, live.on(topic))

        self.assertEqual(self.sim.ask("set 01 1 4321"), "ok 01 1 = 4321")
        value = live.wait_for_value(topic, lambda v: v["value"] == 4321, "the new value")
        self.assertEqual((value["result"], value["error"]), (0, None))

    def test_the_heartbeat_republishes_an_unchanged_value_with_a_newer_time(self):
        self.gateway(heartbeat=1)
        live = self.subscribe()
        topic = self.topic(CHANNEL, "01001")

        def two_beats(messages):
            values = [m.json() for m in messages if m.topic == topic]
            return len(values) >= 2 and values

        values = live.wait_for(two_beats, "a second publication of 01001")
        self.assertEqual([v["value"] for v in values[:2]], [10, 10])
        self.assertGreater(values[1]["time"], values[0]["time"])

    def test_discovery_configs_for_each_gate_and_each_writable_single_gate(self):
        self.prefix = "plant"
        self.gateway(discovery="homeassistant")
        self.wait_for_every_value(self.subscribe())
        discovery = self.subscribe("homeassistant/#")
        objects = {f"c{CHANNEL}_" + re.sub(r"[^A-Za-z0-9_-]", "_", name) for name in NAMES}
        writable = {f"c{CHANNEL}_{name}" for name in ("setpoint", "bit", "format")}

        def configs(kind):
            found = {
                m.topic.split("/")[3] for m in discovery.messages if m.topic.startswith(f"homeassistant/{kind}/plant/")
            }
            return found

        discovery.wait_for(
            lambda _: configs("sensor") >= objects and configs("number") >= writable, "every discovery config"
        )
        self.assertEqual(configs("sensor"), objects)
        self.assertEqual(configs("number"), writable, "the fixed gate and the block take none")
        for message in discovery.messages:
            with self.subTest(topic=message.topic):
                self.assertTrue(message.topic.endswith("/config"), message)
                self.assertTrue(message.retained, message)
                self.assertIsInstance(message.json(), dict)


# Writes through the set topics that are carried out: topic level, payload,
# the value before and after, the simulator's parameter and what it then
# holds (its control channel's answer).
DONE_WRITES = [
    ("setpoint", "25", 20, 25, "01 2", "ok 01 2 = 25 format 0"),
    ("bit", " 1\n", 0, 1, "01 3", "ok 01 3 = 31 format 0"),  # blanks around it are left out
    ("format", "3", 2, 3, "01 4", "ok 01 4 = 40 format 3"),
]

# Set payloads refused before anything is sent: topic level, payload (None:
# empty), the reason given.
REFUSED_WRITES = [
    ("fixed", "7", "gate not writable (writable = true in the configuration allows it)"),
    ("01010:4", "7", "gate not writable (writable = true in the configuration allows it)"),
    ("nosuch", "7", "no such gate"),
    ("setpoint", "abc", "not a whole number: 'abc'"),
    ("setpoint", "1.5", "not a whole number: '1.5'"),
    ("setpoint", "-1", "not a whole number: '-1'"),
    ("setpoint", "0x10", "not a whole number: '0x10'"),
    ("setpoint", "70000", "out of range: a value takes 0 to 65535"),
    ("setpoint", None, "empty payload"),
    ("setpoint", " \n", "empty payload"),
    ("setpoint", "1" * 40, "payload over 32 bytes"),
    ("setpoint", "9" * 100, "payload over 32 bytes"),
    ("setpoint", "1\x1b[2J", "not a whole number: '1\\x1b[2J'"),
    ("bit", "2", "a bit takes 0 or 1"),
    ("format", "5", "a format code takes 0 to 4"),
]


class WriteTest(GatewayCase):
    """Writes taken from PREFIX/CHANNEL/NAME/set."""

    def setUp(self):
        super().setUp()
        self.running = self.gateway()
        self.live = self.subscribe()
        self.wait_for_every_value(self.live)

    def set(self, name, payload):
        """Publishes the payload on the gate's set topic; its result."""
        publish(self.broker, self.topic(CHANNEL, name, "set"), payload)
        # The result gives the payload as received, the first 64 bytes of a
        # long one.
        request = payload or ""
        if len(request) > 64:
            request = request[:64] + "..."
        return self.live.wait_for_value(
            self.topic(CHANNEL, name, "set", "result"), lambda r: r["request"] == request, f"the result of {request!r}"
        )

    def test_a_write_lands_in_the_instrument_and_its_new_value_is_published(self):
        for name, payload, before, after, parameter, held in DONE_WRITES:
            with self.subTest(gate=name, payload=payload):
                result = self.set(name, payload)
                self.assertEqual(
                    (result["result"], result["error"], result["before"], result["after"]),
                    (0, None, before, after),
                    result,
                )
                self.assertRegex(result["time"], TIME_FORMAT)
                self.assertEqual(self.sim.ask("get " + parameter), held)
                self.live.wait_for_value(
                    self.topic(CHANNEL, name), lambda v, after=after: v["value"] == after, "the value written"
                )
        # The results are not retained; the new values are.
        fresh = self.subscribe()
        self.assertRetainedValues(fresh, {**START, "setpoint": 25, "bit": 1, "format": 3})
        self.assertEqual([m for m in fresh.messages if m.topic.endswith("/set/result")], [])
        self.assertEqual(self.running.stop(), EXIT_OK, self.running.log())
        self.assertIn(f"write {self.topic(CHANNEL, 'setpoint')} = 25: done, before 20, after 25", self.running.log())

    def test_refused_payloads_change_nothing(self):
        held = {p: self.sim.ask(f"get 01 {p}") for p in (2, 3, 4, 5, 10)}
        for name, payload, reason in REFUSED_WRITES:
            with self.subTest(gate=name, payload=payload):
                result = self.set(name, payload)
                self.assertEqual(
                    (result["result"], result["error"], result["before"], result["after"]),
                    (None, reason, None, None),
                    result,
                )
        self.assertEqual({p: self.sim.ask(f"get 01 {p}") for p in held}, held)
        # Nothing was written: the values published are still the first ones.
        for name in ("setpoint", "bit", "format", "fixed"):
            self.assertEqual(
                [m.json()["value"] for m in self.live.on(self.topic(CHANNEL, name))],
                [START[name]] * len(self.live.on(self.topic(CHANNEL, name))),
                name,
            )
        self.assertTrue(self.running.running(), self.running.log())
        self.assertEqual(self.running.stop(), EXIT_OK, self.running.log())
        log = self.running.log()
        for name, _, reason in REFUSED_WRITES:
            topic = re.escape(self.topic(CHANNEL, name, "set"))
            self.assertRegex(log, f"refused {topic}\\b.*: {re.escape(reason)}")


class LifecycleTest(GatewayCase):
    """How the gateway ends, and what it leaves on PREFIX/status."""

    def assertOfflineRetained(self):
        fresh = self.subscribe(self.topic("status"))
        message = fresh.wait_for(lambda messages: messages and messages[-1], "a status")
        self.assertEqual((message.payload, message.retained), ("offline", True))

    def test_a_stop_publishes_offline_and_the_statistics_and_exits_0(self):
        for number in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=number.name):
                gateway = self.gateway()
                live = self.subscribe()
                live.wait_for_payload(self.topic("status"), "online")
                self.wait_for_every_value(live)
                self.assertEqual(gateway.stop(number), EXIT_OK, gateway.log())
                live.wait_for_payload(self.topic("status"), "offline")
                stats = live.wait_for(
                    lambda messages: [m for m in messages if m.topic == self.topic("stats")], "the statistics"
                )
                self.assertEqual(len(stats), 1, stats)
                self.assertFalse(stats[0].retained)
                numbers = stats[0].json()
                self.assertGreater(numbers["published"], 0, numbers)
                for key in ("refused", "dropped", "broker_reconnects", "writes"):
                    self.assertEqual(numbers[key], 0, (key, numbers))
                channel = numbers["channels"][0]
                self.assertEqual((channel["channel"], channel["port"]), (CHANNEL, self.sim.link))
                self.assertGreaterEqual(channel["rounds"], 1, channel)
                self.assertGreaterEqual(channel["requests"], channel["rounds"], channel)
                self.assertRegex(
                    gateway.log(), r"published \d+, refused 0, dropped 0, " r"broker reconnects 0, writes 0"
                )
                self.assertOfflineRetained()

    def test_the_last_will_says_offline_when_the_gateway_is_killed(self):
        gateway = self.gateway()
        live = self.subscribe(self.topic("status"))
        live.wait_for_payload(self.topic("status"), "online")
        gateway.kill()
        live.wait_for_payload(self.topic("status"), "offline")
        self.assertOfflineRetained()

    def test_rounds_in_the_file_end_the_gateway(self):
        gateway = self.gateway(top={"rounds": 3})
        self.assertEqual(gateway.wait(), EXIT_OK, gateway.log())
        self.assertOfflineRetained()
        values = self.subscribe()
        self.assertRetainedValues(values)

    def test_rounds_set_and_a_single_port_that_does_not_open_exit_4(self):
        gateway = self.gateway(top={"rounds": 2}, link=os.path.join(self.folder, "absent"))
        self.assertEqual(gateway.wait(), EXIT_PORT, gateway.log())
        self.assertIn("does not exist", gateway.log())


class BrokerLossTest(GatewayCase):
    """The broker away: the poll goes on and the gateway reconnects."""

    def wait_for_requests(self, gateway, count):
        """count more requests reach the simulator while the gateway runs."""
        start = self.sim.requests()
        wait_until(lambda: self.sim.requests() >= start + count or not gateway.running(), f"{count} requests")
        self.assertTrue(gateway.running(), gateway.log())

    def wait_until_online(self):
        """The gateway has published online to the broker started again, so
        that a subscriber from now on gets it as a retained message."""
        watch = self.subscribe(self.topic("status"))
        watch.wait_for_payload(self.topic("status"), "online")

    def test_the_broker_killed_and_started_again(self):
        gateway = self.gateway()
        live = self.subscribe()
        live.wait_for_payload(self.topic("status"), "online")
        self.wait_for_every_value(live)

        self.broker.kill()
        wait_until(lambda: re.search(r"lost \(.+\); reconnecting in \d+ s", gateway.log()), "the loss in the log")
        self.assertEqual(self.sim.ask("set 01 1 555"), "ok 01 1 = 555")
        self.wait_for_requests(gateway, 3 * len(NAMES))  # the poll goes on
        self.broker.start()
        self.wait_until_online()

        # Persistence is off: what a fresh subscriber finds was published again.
        fresh = self.subscribe()
        status = fresh.wait_for_payload(self.topic("status"), "online")
        self.assertTrue(status.retained)
        self.assertRetainedValues(fresh, {**START, "01001": 555})
        self.assertIn(f"reconnected to {self.broker.url}", gateway.log())
        self.assertTrue(gateway.running(), gateway.log())

        self.assertEqual(gateway.stop(), EXIT_OK, gateway.log())
        stats = fresh.wait_for(
            lambda messages: next((m.json() for m in messages if m.topic == self.topic("stats")), None), "statistics"
        )
        self.assertGreaterEqual(stats["broker_reconnects"], 1, stats)
        self.assertGreaterEqual(stats["channels"][0]["rounds"], 1, stats)
        self.assertRegex(gateway.log(), r"broker reconnects [1-9]")

    def test_a_broker_missing_at_the_start_is_waited_for(self):
        self.broker.stop()
        gateway = self.gateway()
        self.wait_for_requests(gateway, 3 * len(NAMES))  # the poll goes on
        self.broker.start()
        self.wait_until_online()
        fresh = self.subscribe()
        self.assertTrue(fresh.wait_for_payload(self.topic("status"), "online").retained)
        self.assertRetainedValues(fresh)
        self.assertEqual(gateway.stop(), EXIT_OK, gateway.log())


class PortLossTest(GatewayCase):
    def test_the_simulator_killed_and_started_again(self):
        gateway = self.gateway()
        live = self.subscribe()
        live.wait_for_payload(self.topic(CHANNEL, "status"), "ok")
        self.wait_for_every_value(live)
        seen = len(live.messages)
        self.sim.kill()
        status = self.topic(CHANNEL, "status")
        live.wait_for(
            lambda messages: any(m.topic == status and m.payload in ("lost", "reconnecting") for m in messages[seen:]),
            "lost on " + status,
        )
        lost = live.wait_for_value(
            self.topic(CHANNEL, "01001"), lambda v: v["result"] == -2, "a value of the lost port"
        )
        self.assertIsNone(lost["value"], lost)
        self.assertIsInstance(lost["error"], str)

        self.sim = self.simulator()
        self.assertEqual(self.sim.ask("set 01 1 777"), "ok 01 1 = 777")
        seen = len(live.messages)
        live.wait_for(
            lambda messages: any(m.topic == status and m.payload == "ok" for m in messages[seen:]),
            "ok again on " + status,
        )
        value = live.wait_for_value(self.topic(CHANNEL, "01001"), lambda v: v["value"] == 777, "values again")
        self.assertEqual((value["result"], value["error"]), (0, None))
        self.assertTrue(gateway.running(), gateway.log())
        self.assertEqual(gateway.stop(), EXIT_OK, gateway.log())
        log = gateway.log()
        self.assertRegex(
            log, re.compile(f"channel {CHANNEL} \\(.*\\): lost$.*" f"channel {CHANNEL} \\(.*\\): ok$", re.M | re.S)
        )


PASSWORD = "s3cret plant"

# A broker that wants TLS or a password, and the gateway's [mqtt] keys for
# it: broker, keys, environment, None if it connects or the pattern its exit
# message (code 9) matches. File names are relative to the file's folder.
ACCESS_CASES = [
    ("tls", {"ca_file": "ca.crt"}, {}, None),
    ("tls", {"ca_file": "other-ca.crt"}, {}, "TLS"),
    ("tls", {}, {}, "TLS"),  # the system's CAs do not know the test's own
    ("password", {"username": "plant", "password_file": "right.secret"}, {}, None),
    (
        "password",
        {"username": "plant", "password_env": "MOKTA_TEST_MQTT_PASSWORD"},
        {"MOKTA_TEST_MQTT_PASSWORD": PASSWORD},
        None,
    ),
    ("password", {"username": "plant", "password_file": "wrong.secret"}, {}, r"password|not authori[sz]ed"),
    ("password", {"username": "nobody", "password_file": "right.secret"}, {}, r"user name|password|not authori[sz]ed"),
    ("password", {}, {}, r"user name|password|not authori[sz]ed"),
]


@unittest.skipIf(MISSING, SKIP_REASON)
class AccessTest(unittest.TestCase):
    """Brokers that take TLS or a password; a refusal before the first
    connection ends the gateway with 9."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="mokta-gateway-access-")
        make_certificates(cls.folder)
        for name, password in (("right", PASSWORD), ("wrong", "not it")):
            with open(os.path.join(cls.folder, name + ".secret"), "w", encoding="utf-8") as out:
                out.write(password + "\nsecond line, not read\n")
        plant = os.path.join(cls.folder, "plant.toml")
        write_plant(plant)
        cls.sim = Simulator(cls.folder, plant)
        cls.brokers = {
            "tls": Broker(cls.folder, tls=cls.folder).start(),
            "password": Broker(cls.folder, users={"plant": PASSWORD}).start(),
        }

    @classmethod
    def tearDownClass(cls):
        for broker in cls.brokers.values():
            broker.stop()
        cls.sim.stop()

    def test_each_broker_takes_the_right_credentials_and_refuses_the_wrong(self):
        for number, (kind, keys, env, refusal) in enumerate(ACCESS_CASES):
            with self.subTest(broker=kind, keys=keys):
                broker = self.brokers[kind]
                prefix = f"access{number}"
                live = Subscriber(broker, prefix + "/#")
                self.addCleanup(live.stop)
                config = write_config(
                    os.path.join(self.folder, prefix + ".toml"), broker.url, self.sim.link, prefix, **keys
                )
                gateway = Gateway(config, env=env)
                self.addCleanup(gateway.kill)
                if refusal is None:
                    live.wait_for_payload(prefix + "/status", "online")
                    live.wait_for_value(f"{prefix}/{CHANNEL}/01001", lambda v: v["value"] == 10, "a value")
                    self.assertEqual(gateway.stop(), EXIT_OK, gateway.log())
                    self.assertIn(f"connected to {broker.url}", gateway.log())
                else:
                    self.assertEqual(gateway.wait(), EXIT_BROKER_REFUSED, gateway.log())
                    self.assertRegex(gateway.log(), re.compile(f"mokta: .*({refusal})", re.I))
                    self.assertEqual(live.messages, [])


# Files the gateway refuses with exit 2, naming the file and the line marked
# "# here" (none: the file as a whole), before anything is sent: what comes
# after the top-level keys, and a phrase of the message. URL and LINK stand
# for the broker's url and the simulator's link.
CHANNEL_TEXT = '[[channel]]\nport = "LINK"\nnumber = 0\ngates = ["01001"]\n'
CONFIG_CASES = [
    ('[mqtt]  # here\nprefix = "p"\n' + CHANNEL_TEXT, "url"),
    ('[mqtt]\nurl = "URL"\ncolour = "red"  # here\n' + CHANNEL_TEXT, "colour"),
    ('[mqtt]\nurl = "URL"\nqos = 2  # here\n' + CHANNEL_TEXT, "qos"),
    ('[mqtt]\nurl = "URL"\nkeepalive = 4  # here\n' + CHANNEL_TEXT, "keepalive"),
    ('[mqtt]\nurl = "URL"\nheartbeat = 0  # here\n' + CHANNEL_TEXT, "heartbeat"),
    ('[mqtt]\nurl = "http://127.0.0.1:1883"  # here\n' + CHANNEL_TEXT, "mqtt://"),
    ('[mqtt]\nurl = "URL"\nprefix = "a/+/b"  # here\n' + CHANNEL_TEXT, "prefix"),
    ('[mqtt]\nurl = "URL"\nprefix = "a//b"  # here\n' + CHANNEL_TEXT, "prefix"),
    (
        '[mqtt]\nurl = "URL"\npassword_env = "MOKTA_TEST_UNSET_VARIABLE"  # here\n' 'username = "u"\n' + CHANNEL_TEXT,
        "MOKTA_TEST_UNSET_VARIABLE",
    ),
    (
        '[mqtt]\nurl = "URL"\n[[channel]]\nport = "LINK"\n'
        'gates = [{ gate = "01001", name = "temp" },\n'
        '  { gate = "01002", name = "temp" }]  # here\n',
        "temp",
    ),
    (
        '[mqtt]\nurl = "URL"\n[[channel]]\nport = "LINK"\n' 'gates = [{ gate = "01001", name = "status" }]  # here\n',
        "status",
    ),
    ('[mqtt]\nurl = "URL"\n[[channel]]\nport = "LINK"\n' 'gates = [{ gate = "01001", name = "a/b" }]  # here\n', "a/b"),
    (
        '[mqtt]\nurl = "URL"\n' + CHANNEL_TEXT + '[[channel]]  # here\nport = "LINK2"\nnumber = 0\n'
        'gates = ["01002"]\n',
        "number",
    ),
    (CHANNEL_TEXT, "[mqtt]"),
]


class ConfigTest(GatewayCase):
    def test_file_problems_exit_2_naming_file_and_line_and_send_nothing(self):
        everything = self.subscribe("#")
        second = Simulator(self.folder, self.plant, "line2")
        self.addCleanup(second.stop)
        config = os.path.join(self.folder, "bad.toml")
        for text, phrase in CONFIG_CASES:
            with self.subTest(phrase=phrase, text=text):
                text = "interval = 200\n" + text.replace("URL", self.broker.url).replace("LINK2", second.link).replace(
                    "LINK", self.sim.link
                )
                with open(config, "w", encoding="utf-8") as out:
                    out.write(text)
                lines = text.splitlines()
                marked = [n for n, line in enumerate(lines, 1) if line.endswith("# here")]
                where = f"{config}:{marked[0]}:" if marked else f"{config}:"
                env = {k: v for k, v in os.environ.items() if k != "MOKTA_TEST_UNSET_VARIABLE"}
                result = subprocess.run(
                    [MOKTA, "gateway", config], capture_output=True, text=True, timeout=RUN_LIMIT, env=env
                )
                self.assertEqual(result.returncode, EXIT_USAGE, result.stdout + result.stderr)
                self.assertIn("mokta: " + where, result.stderr)
                message = next(line for line in result.stderr.splitlines() if where in line)
                self.assertIn(phrase, message)
        self.assertEqual(self.sim.requests() + second.requests(), 0, "nothing on the lines")
        publish(self.broker, "after/all", "the last")
        everything.wait_for_payload("after/all", "the last")
        self.assertEqual([m.topic for m in everything.messages], ["after/all"], "nothing at the broker")


if __name__ == "__main__":
    MOKTA, MOKTA_SIM = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]], verbosity=2)
