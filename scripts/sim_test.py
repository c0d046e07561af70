#!/usr/bin/env python3
"""Checks what `scripts/sim.sh` prints and how it stops, as a user runs it (on a built workspace):

    sim_test.py help         --help and -h print the usage and exit 0, before anything is built
    sim_test.py mission      a whole mission: the start-up lines first, the events at the ROS time
                             of the programs' log, rgb_monitor's statistics only in the log, the
                             clock's held wall time not among the events
    sim_test.py interrupt-group    SIGINT to the whole process group (a terminal's Ctrl-C)
    sim_test.py interrupt-script   SIGINT to the script alone
                             the launch is stopped, one line says so, exit status 130, no failure tail
    sim_test.py exit-status  a bad value exits 2 before anything is built; a mission that has not
                             landed within TIMEOUT exits 1, with the failure tail
    sim_test.py program-died a program that ends during the mission ends the run at once: exit
                             status 1, the program named, the failure tail

Exits 0 when the check holds, else 1 with what went wrong.
"""
import os
import re
import select
import signal
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SIM = os.path.join(REPO, "scripts", "sim.sh")
EVENT = re.compile(r"^ {2}start-up {2}(.*)$|^ *(\d+\.\d\d) s {2}(.*)$")


def fail(message, output=""):
    sys.stdout.write(output)
    print(f"FAILED: {message}")
    sys.exit(1)


def start(args, speed, **env_values):
    env = dict(os.environ, VEXA_SKIP_DEPS="1", SPEED=speed, LAYOUT="13", ANSWER="A_LEFT", TIMEOUT="300")
    env.update(env_values)
    # As from a terminal: SIGINT at its default (a background job of a script would inherit it
    # ignored), in a process group of its own so that the whole group can be signalled.
    return subprocess.Popen([SIM] + args, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL, text=True, start_new_session=True,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))


def events(output):
    """(time or None for a start-up line, text) of each event line."""
    out = []
    for line in output.splitlines():
        m = EVENT.match(line)
        if m:
            out.append((None, m.group(1)) if m.group(1) is not None else (float(m.group(2)), m.group(3)))
    return out


def check_help():
    for flag in ("--help", "-h"):
        run = subprocess.run([SIM, flag], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=60)
        if run.returncode != 0:
            fail(f"sim.sh {flag} exited {run.returncode}", run.stdout)
        if not run.stdout.startswith("usage: scripts/sim.sh") or "sim: building" in run.stdout:
            fail(f"sim.sh {flag} printed no usage, or went on", run.stdout)
        for word in ("LAYOUT", "SPEED", "ANSWER", "TIMEOUT", "130"):
            if word not in run.stdout:
                fail(f"sim.sh {flag}: usage without {word}", run.stdout)


def log_time(log, text):
    """The simulated time of the first line of the programs' log that ends with `text`."""
    with open(log, errors="replace") as f:
        for line in f:
            line = re.sub(r"\x1b\[[0-9;]*m", "", line.rstrip("\n"))
            m = re.match(r"^\[ *\w+\] \[\d+\.\d+, (\d+\.\d+)\] (.*)$", line)
            if m and m.group(2) == text:
                return float(m.group(1))
    return None


def check_mission():
    sim = start([], "0")
    output, _ = sim.communicate(timeout=600)
    if sim.returncode != 0:
        fail(f"the mission exited {sim.returncode}", output)
    listed = events(output)
    startup = [text for t, text in listed if t is None]
    timed = [(t, text) for t, text in listed if t is not None]
    # the start-up lines, before every timed event
    for line in ("[FSM] Loaded 9 waypoints.", "[RADAR] Absolute Vision Radar Online. Frames locked.",
                 "[EXECUTOR] Fixed-route velocity executor ready. Cruise speed: 0.80 m/s.",
                 "[DOWNWARD] Chinese label font: /usr/share/fonts/truetype/wqy/wqy-zenhei.ttc",
                 "[D435_VIEW] Ready. image=/usb_camera/image_raw camera_info=/usb_camera/camera_info",
                 "[RECOGNIZER] Ready; answers 'A_LEFT' after 2.02 s.", "[PAYLOAD] Ready."):
        if line not in startup:
            fail(f"start-up line missing: {line}", output)
    if listed.index((None, startup[-1])) != len(startup) - 1:
        fail("a start-up line after a timed event", output)
    if [t for t, _ in timed] != sorted(t for t, _ in timed):
        fail("event times out of order", output)
    # rgb_monitor's statistics stay in the log
    if any(text.startswith("[D435_VIEW] frame #") for _, text in listed):
        fail("rgb_monitor's statistics in the event list", output)
    # the clock's wall-time figures differ in every run: with the summary's, not among the events
    if any(text.startswith("[VEHICLE] Clock held") for _, text in listed):
        fail("the clock's held wall time in the event list", output)
    # one time base: the event list's, the log's and the summary's time of the same line
    log = re.search(r"^sim: programs' output in (.*)$", output, re.M).group(1)
    offboard = log_time(log, "[VEHICLE] Mode OFFBOARD.")
    if offboard is None:
        fail(f"no OFFBOARD line in {log}", output)
    listed_offboard = [t for t, text in timed if text == "[VEHICLE] Mode OFFBOARD."]
    if listed_offboard != [round(offboard, 2)]:
        fail(f"OFFBOARD at {listed_offboard} in the event list, at {offboard:.2f} in the log", output)
    if not re.search(rf"^  times \(s\) +OFFBOARD {offboard:.2f},", output, re.M):
        fail(f"the summary's OFFBOARD time is not the log's {offboard:.2f}", output)


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            children.setdefault(ppid, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def check_interrupt(whole_group):
    sim = start([], "1")
    # once the mission runs: the monitor has printed the link
    output = wait_for_line(sim, "[VEHICLE] MAVROS link up.")
    launched = descendants(sim.pid)
    if whole_group:
        os.killpg(sim.pid, signal.SIGINT)
    else:
        os.kill(sim.pid, signal.SIGINT)
    try:
        rest, _ = sim.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        os.killpg(sim.pid, signal.SIGKILL)
        fail("still running 120 s after SIGINT", output)
    output += rest
    if sim.returncode != 130:
        fail(f"exit status {sim.returncode} after SIGINT, not 130", output)
    lines = output.rstrip("\n").splitlines()
    if not lines[-1].startswith("sim: interrupted") or sum(l.startswith("sim: interrupted") for l in lines) != 1:
        fail("not one last line saying that the run was interrupted", output)
    if "last lines of" in output or "did not end with a landing" in output:
        fail("a failure tail after SIGINT", output)
    for _ in range(50):
        left = [pid for pid in launched if alive(pid)]
        if not left:
            return
        time.sleep(0.1)
    fail(f"processes of the launch left running: {left}", output)


def check_exit_status():
    for name, value in (("LAYOUT", "15"), ("SPEED", "-1"), ("ANSWER", "B"), ("TIMEOUT", "0")):
        run = subprocess.run([SIM], env=dict(os.environ, **{name: value}), stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True, timeout=60)
        if run.returncode != 2 or "sim: building" in run.stdout:
            fail(f"{name}={value}: exit status {run.returncode}, not 2 before the build", run.stdout)
    sim = start([], "0", TIMEOUT="5")
    output, _ = sim.communicate(timeout=600)
    if sim.returncode != 1:
        fail(f"a mission that did not land within TIMEOUT exited {sim.returncode}, not 1", output)
    if "sim: the mission did not end with a landing" not in output or "last lines of" not in output:
        fail("no failure line or no failure tail after the time-out", output)


def wait_for_line(sim, text, output=""):
    deadline = time.monotonic() + 300
    while text not in output:
        if sim.poll() is not None or time.monotonic() > deadline:
            sim.kill()
            fail(f"no line '{text}'", output + sim.stdout.read())
        if select.select([sim.stdout.fileno()], [], [], 1.0)[0]:
            output += os.read(sim.stdout.fileno(), 65536).decode(errors="replace")
    return output


def check_program_died():
    sim = start([], "1")
    output = wait_for_line(sim, "[VEHICLE] MAVROS link up.")
    director = [pid for pid in descendants(sim.pid) if comm(pid) == "sortie_director"]
    if len(director) != 1:
        sim.kill()
        fail(f"not one sortie_director among the launch's processes: {director}", output)
    os.kill(director[0], signal.SIGKILL)
    try:
        rest, _ = sim.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        os.killpg(sim.pid, signal.SIGKILL)
        fail("still running 60 s after sortie_director ended", output)
    output += rest
    if sim.returncode != 1:
        fail(f"exit status {sim.returncode} after sortie_director ended, not 1", output)
    if "sim: the launch ended before the mission did: sortie_director ended" not in output:
        fail("the program that ended is not named", output)
    if "last lines of" not in output:
        fail("no failure tail", output)


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def main(argv):
    checks = {"help": check_help, "mission": check_mission, "exit-status": check_exit_status,
              "program-died": check_program_died,
              "interrupt-group": lambda: check_interrupt(True), "interrupt-script": lambda: check_interrupt(False)}
    if len(argv) != 2 or argv[1] not in checks:
        sys.exit(__doc__)
    checks[argv[1]]()
    print(f"{argv[1]}: ok")


if __name__ == "__main__":
    main(sys.argv)
