#!/usr/bin/env python3
"""Scale benchmark: the quor program against SWI-Prolog on generated fact files, in one run.

For each size n (10k and 100k by default; 1m on request) it writes n facts e(k_i, k_i+1) held
with an index on the first position and the rule hop2(:x, :z) :- #e(:x, :y), #e(:y, :z), and
the same program for SWI-Prolog. Each program runs as a user would run it, its input and output
on pipes: questions are written to its standard input and every figure is taken by this driver,
from the moment the question is written to the moment the awaited answer line is read (the
first answer, or the last of the expected number). Memory comes from /proc: the resident size
once loading has completed and the first question has been answered, and the peak resident size
at the end.

Figures: load, the first question after loading completed, a later one-key look-up (the median
of a few), the join's first and last answer, memory after load, peak memory and the CPU seconds
of the whole run; at 10k also the join over facts written without an index (the holder must
index the bound key by itself). Then, each in a program of its own: a three-way join over the
same chain, a negation (`a(:x), !b(:x)` over n facts, n / 2 answers), n facts of three
arguments with a string (load and memory after load), many one-answer questions in a row (each
sent when the one before has answered: a second, p50, p99), the same questions piped from a file
(a second) and the CPU an idle program uses.
SWI-Prolog's standard output is fully buffered (on a pipe it is buffered by lines, a write call an
answer line), flushed after the first answer, so that the first answer is seen when it is found,
and at the end. SWI-Prolog's loads are measured as consulted source and from its compiled form (`qcompile`, a
.qlf file), which a user with big fact files loads; our load stands beside both. Each
figure is shown beside SWI-Prolog's with the ratio (quor / SWI, lower is better), and each size
after the first with its growth against the size before it (figure / previous figure, for 10x
the work).

    bench/scale.py                          # 10k and 100k
    bench/scale.py --sizes 10k,100k,1m      # up to a million facts
    bench/scale.py --quor build/app/quor --no-swipl
    bench/scale.py --sizes 1m --busy-cpus 0,1   # also the join while CPUs 0 and 1 are kept busy
    bench/scale.py --sizes 1m --only three-way,negation   # some workloads alone

With --busy-cpus each side also runs the two-way join in a program of its own while one spinning
process per named CPU, pinned to it, keeps those CPUs busy (from before the program starts to
its last answer), as another program on the machine would.

quor runs with a question lifetime ("ttl" in its configuration) of 600 s by default: with its own
default of 15 s, a question whose answers take longer (the join at a million facts on a busy
machine) has its records expire and stops answering part way.
"""

import argparse
import os
import random
import re
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def parse_size(text):
    text = text.strip().lower()
    scale = 1
    if text.endswith("k"):
        scale, text = 1000, text[:-1]
    elif text.endswith("m"):
        scale, text = 1000000, text[:-1]
    return int(float(text) * scale)


def size_name(n):
    if n % 1000000 == 0:
        return "%dM" % (n // 1000000)
    if n % 1000 == 0:
        return "%dk" % (n // 1000)
    return str(n)


# ---------------------------------------------------------------------------------------------
# Generated programs

def write_quor(path, n, indexed):
    with open(path, "w") as f:
        f.write("e {index = 0} {\n" if indexed else "e {\n")
        chunk = []
        for i in range(n):
            chunk.append("    (k%d, k%d);\n" % (i, i + 1))
            if len(chunk) == 10000:
                f.write("".join(chunk))
                chunk = []
        f.write("".join(chunk))
        f.write("}\n\nhop2 {\n    (:x, :z) :- #e(:x, :y), #e(:y, :z);\n}\n")


def write_prolog(path, n):
    with open(path, "w") as f:
        chunk = []
        for i in range(n):
            chunk.append("e(k%d, k%d).\n" % (i, i + 1))
            if len(chunk) == 10000:
                f.write("".join(chunk))
                chunk = []
        f.write("".join(chunk))
        f.write("hop2(X, Z) :- e(X, Y), e(Y, Z).\n")


def write_chunks(path, head, lines, tail):
    with open(path, "w") as f:
        f.write(head)
        chunk = []
        for line in lines:
            chunk.append(line)
            if len(chunk) == 10000:
                f.write("".join(chunk))
                chunk = []
        f.write("".join(chunk))
        f.write(tail)


# The three-way join: hop3 over the same chain of e facts (n - 2 answers).
def write_quor_hop3(path, n):
    write_chunks(path, "e {index = 0} {\n", ("    (k%d, k%d);\n" % (i, i + 1) for i in range(n)),
                 "}\n\nhop3 {\n    (:x, :w) :- #e(:x, :y), #e(:y, :z), #e(:z, :w);\n}\n")


def write_prolog_hop3(path, n):
    write_chunks(path, "", ("e(k%d, k%d).\n" % (i, i + 1) for i in range(n)),
                 "hop3(X, W) :- e(X, Y), e(Y, Z), e(Z, W).\n")


# Negation: n facts a(k_i), b(k_i) for every even i; a(:x) and not b(:x) holds for the odd ones
# (n / 2 answers). b answers a pair it does not hold with truth 0, so that its negation is 1.
def write_quor_negation(path, n):
    with open(path, "w") as f:
        f.write("a {\n" + "".join("    (k%d);\n" % i for i in range(n)) + "}\n")
        f.write("b {index = 0, no.match = fail} {\n" + "".join("    (k%d);\n" % i for i in range(0, n, 2)) + "}\n")


def write_prolog_negation(path, n):
    with open(path, "w") as f:
        f.write("".join("a(k%d).\n" % i for i in range(n)))
        f.write("".join("b(k%d).\n" % i for i in range(0, n, 2)))


# Facts of three arguments with a string among them, for memory after load.
def write_quor_strings(path, n):
    write_chunks(path, "s {index = 0} {\n",
                 ('    (k%d, "item number %d of the catalogue", %d);\n' % (i, i, i) for i in range(n)), "}\n")


def write_prolog_strings(path, n):
    write_chunks(path, "", ('s(k%d, "item number %d of the catalogue", %d).\n' % (i, i, i) for i in range(n)), "")


def qcompile(swipl, folder, program):
    """SWI-Prolog's compiled form of the program (what a user loads once it is big): the .qlf path."""
    subprocess.run([swipl, "-q", "-g", "qcompile('%s')" % program, "-t", "halt"], cwd=folder,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    qlf = os.path.splitext(program)[0] + ".qlf"
    return qlf if os.path.exists(qlf) else None


# ---------------------------------------------------------------------------------------------
# A program on pipes

def memory_kb(pid, field):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


class Program:
    def __init__(self, command, folder):
        self.started = time.monotonic()
        self.proc = subprocess.Popen(command, cwd=folder, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, bufsize=0)
        self.fd = self.proc.stdout.fileno()
        os.set_blocking(self.fd, False)
        self.pending = b""  # the unfinished last line

    def send(self, text):
        self.proc.stdin.write(text.encode())
        self.proc.stdin.flush()
        return time.monotonic()

    def read_lines(self, deadline):
        """Whole lines read until the deadline (at least one read), with the time they arrived."""
        left = deadline - time.monotonic()
        if left <= 0:
            return None, time.monotonic()
        ready, _, _ = select.select([self.fd], [], [], left)
        if not ready:
            return None, time.monotonic()
        try:
            data = os.read(self.fd, 1 << 20)
        except BlockingIOError:
            return [], time.monotonic()
        now = time.monotonic()
        if not data:
            raise EOFError
        data = self.pending + data
        cut = data.rfind(b"\n")
        if cut < 0:
            self.pending = data
            return [], now
        self.pending = data[cut + 1:]
        return data[:cut + 1], now

    def wait_for(self, pattern, timeout):
        """Waits for a line matching the pattern: the time it arrived, or None."""
        regex = re.compile(pattern.encode(), re.M)
        deadline = time.monotonic() + timeout
        while True:
            chunk, now = self.read_lines(deadline)
            if chunk is None:
                return None
            if chunk and regex.search(chunk):
                return now

    def count_answers(self, prefix, expected, timeout):
        """Waits for `expected` lines that start with the prefix: (first, last, count) times."""
        marker = b"\n" + prefix.encode()
        deadline = time.monotonic() + timeout
        first = last = None
        count = 0
        while count < expected:
            chunk, now = self.read_lines(deadline)
            if chunk is None:
                break
            if not chunk:
                continue
            found = (b"\n" + chunk).count(marker)
            if found:
                count += found
                last = now
                if first is None:
                    first = now
        return first, last, count

    def memory(self, field):
        return memory_kb(self.proc.pid, field)

    def cpu(self):
        """CPU seconds the program has used so far, all its threads, user and system."""
        try:
            with open("/proc/%d/stat" % self.proc.pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / float(os.sysconf("SC_CLK_TCK"))
        except (OSError, IndexError, ValueError):
            return None

    def stop(self, bye):
        try:
            if bye:
                self.send(bye)
            self.proc.stdin.close()
            self.proc.wait(timeout=30)
        except Exception:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()


class Quor:
    name = "quor"
    ttl = None

    def __init__(self, binary, folder, program, timeout):
        settings = []
        if Quor.ttl:
            # A question's lifetime long enough for the largest join (past it the question's
            # records expire and its remaining answers are dropped), in a file named with -s:
            # the file the program finds by itself is named after its file name, whatever it is.
            config = os.path.join(folder, "scale-settings.json")
            with open(config, "w") as f:
                f.write('{"substrate": {"_tag": 0, "ttl": {"type": "real", "data": %.1f}}}\n' % Quor.ttl)
            settings = ["-s", config]
        self.p = Program([binary] + settings + [program], folder)
        self.timeout = timeout

    def loaded(self):
        t = self.p.wait_for(r"^load : loading completed", self.timeout)
        return None if t is None else t - self.p.started

    def ask(self, question, expected):
        sent = self.p.send("\x1b%s\n" % question)
        first, last, count = self.p.count_answers("-> ", expected, self.timeout)
        return (None if first is None else first - sent, None if last is None else last - sent, count)

    def lookup(self, key):
        return self.ask("#e(%s, :y)" % key, 1)

    def join(self, expected):
        return self.ask("#hop2(:x, :z)", expected)

    def join3(self, expected):
        return self.ask("#hop3(:x, :w)", expected)

    def lookup_strings(self, key):
        return self.ask("#s(%s, :name, :n)" % key, 1)

    def negation(self, expected):
        return self.ask("#a(:x), !#b(:x)", expected)

    def stop(self):
        self.p.stop("\x1b/bye\n")


class Swipl:
    name = "SWI-Prolog"

    def __init__(self, binary, folder, program, timeout):
        self.p = Program([binary, "-q", program], folder)
        self.timeout = timeout

    def loaded(self):
        # Standard output fully buffered: on a pipe SWI-Prolog buffers it by lines, a write call
        # for each answer line, which doubles its time on a join of a million answers (quor's
        # printer thread writes its answer lines in large pieces).
        self.p.send('set_stream(user_output, buffer(full)), format("loaded~n"), flush_output.\n')
        t = self.p.wait_for(r"^loaded$", self.timeout)
        return None if t is None else t - self.p.started

    def ask(self, goal, expected):
        # Every answer is printed as a line into the full buffer; the output is flushed after the
        # first answer (so that it is seen when it is found) and at the end.
        sent = self.p.send('flag(n, _, 0), forall(%s, (format("-> ~w~n", [A]), flag(n, N, N + 1), '
                           '(N =:= 0 -> flush_output ; true))), flush_output.\n' % goal)
        first, last, count = self.p.count_answers("-> ", expected, self.timeout)
        return (None if first is None else first - sent, None if last is None else last - sent, count)

    def lookup(self, key):
        return self.ask("(e(%s, Y), A = Y)" % key, 1)

    def join(self, expected):
        return self.ask("(hop2(X, Z), A = X-Z)", expected)

    def join3(self, expected):
        return self.ask("(hop3(X, W), A = X-W)", expected)

    def lookup_strings(self, key):
        return self.ask("(s(%s, Name, N), A = Name-N)" % key, 1)

    def negation(self, expected):
        return self.ask("(a(X), \\+ b(X), A = X)", expected)

    def stop(self):
        self.p.stop("halt.\n")


# The workloads `--only` may name; None runs them all.
WORKLOADS = ("join", "three-way", "negation", "strings", "small", "piped", "idle")
ONLY = None


def wants(workload):
    return ONLY is None or workload in ONLY


# ---------------------------------------------------------------------------------------------
# One size

def run_size(kind, binary, folder, n, indexed_program, plain_program, lookups, timeout, plain):
    figures = {}
    run = kind(binary, folder, indexed_program, timeout)
    try:
        figures["load"] = run.loaded()
        first = run.lookup("k%d" % (n // 2))
        figures["first question after load"] = first[0]
        # Taken once the first question is answered: the holder has been attached and indexed
        # by then (quor attaches it after "loading completed"; SWI-Prolog indexes on that call).
        figures["memory after load"] = kb_to_mb(run.p.memory("VmRSS"))
        rng = random.Random(n)
        times = []
        for _ in range(lookups):
            t = run.lookup("k%d" % rng.randrange(n))[0]
            if t is not None:
                times.append(t)
        figures["later one-key look-up"] = statistics.median(times) if times else None
        first, last, count = run.join(n - 1)
        figures["join: first answer"] = first
        figures["join: last answer"] = last if count == n - 1 else None
        figures["join answers"] = count
        figures["peak memory"] = kb_to_mb(run.p.memory("VmHWM"))
        figures["CPU, whole run"] = run.p.cpu()
    except EOFError:
        pass
    finally:
        run.stop()
    if plain:
        run = kind(binary, folder, plain_program, timeout)
        try:
            run.loaded()
            first, last, count = run.join(n - 1)
            figures["join without index: first answer"] = first
            figures["join without index: last answer"] = last if count == n - 1 else None
        except EOFError:
            pass
        finally:
            run.stop()
    return figures


def run_once(kind, binary, folder, program, timeout, work):
    """Starts the program on one file, waits for its load and runs `work(run)` on it."""
    run = kind(binary, folder, program, timeout)
    try:
        if run.loaded() is not None:
            return work(run)
    except EOFError:
        pass
    finally:
        run.stop()
    return {}


def run_extras(kind, binary, folder, n, files, timeout, questions):
    """The three-way join, negation, facts with strings, and many small questions in a row, each
    in a program of its own (its peak memory its own); `files` names the programs by workload."""
    figures = {}

    def three_way(run):
        first, last, count = run.join3(n - 2)
        return {"three-way join: last answer": last if count == n - 2 else None,
                "three-way join: peak memory": kb_to_mb(run.p.memory("VmHWM")),
                "three-way join: CPU, whole run": run.p.cpu()}
    if wants("three-way"):
        figures.update(run_once(kind, binary, folder, files["hop3"], timeout, three_way))

    def negation(run):
        first, last, count = run.negation(n // 2)
        return {"negation: last answer": last if count == n // 2 else None,
                "negation: peak memory": kb_to_mb(run.p.memory("VmHWM"))}
    if wants("negation"):
        figures.update(run_once(kind, binary, folder, files["negation"], timeout, negation))

    def strings(run):
        run.lookup_strings("k%d" % (n // 2))
        return {"string facts: memory after load": kb_to_mb(run.p.memory("VmRSS"))}
    if wants("strings"):
        run = kind(binary, folder, files["strings"], timeout)
        try:
            figures["string facts: load"] = run.loaded()
            figures.update(strings(run))
        except EOFError:
            pass
        finally:
            run.stop()

    def small(run):
        # One question after each answer, as a script asking one thing at a time does.
        rng = random.Random(n + 1)
        times = []
        started = time.monotonic()
        for _ in range(questions):
            t = run.lookup("k%d" % rng.randrange(n))[0]
            if t is None:
                return {}
            times.append(t)
        elapsed = time.monotonic() - started
        times.sort()
        return {"small questions: a second (more is better)": questions / elapsed,
                "small questions: p50": times[len(times) // 2],
                "small questions: p99": times[min(len(times) - 1, int(len(times) * 0.99))]}
    if questions and wants("small"):
        figures.update(run_once(kind, binary, folder, files["e"], timeout, small))

    # The same questions from a file on standard input, as a script asks them: the program takes
    # each line once the one before has settled and ends at the end of its input.
    if questions and wants("piped"):
        rate = piped(kind, binary, folder, files["e"], n, questions, timeout)
        if rate is not None:
            figures["piped questions: a second (more is better)"] = rate

    # An idle program: CPU used over a second with nothing to do after loading.
    def idle(run):
        run.lookup("k1")
        before = run.p.cpu()
        time.sleep(1.0)
        after = run.p.cpu()
        return {"idle CPU over 1 s": None if before is None or after is None else after - before}
    if wants("idle"):
        figures.update(run_once(kind, binary, folder, files["e"], timeout, idle))

    if files.get("qlf") and wants("join"):
        run = kind(binary, folder, files["qlf"], timeout)
        try:
            figures["load, compiled form"] = run.loaded()
        except EOFError:
            pass
        finally:
            run.stop()
    if files.get("strings_qlf") and wants("strings"):
        run = kind(binary, folder, files["strings_qlf"], timeout)
        try:
            figures["string facts: load, compiled form"] = run.loaded()
            run.lookup_strings("k%d" % (n // 2))
            figures["string facts: memory after compiled load"] = kb_to_mb(run.p.memory("VmRSS"))
        except EOFError:
            pass
        finally:
            run.stop()
    return figures


def piped(kind, binary, folder, program, n, questions, timeout):
    """Questions a second for a file of one-answer questions piped into the program: from the
    moment loading completed to the end of the program, which ends with its input."""
    rng = random.Random(n + 2)
    keys = ["k%d" % rng.randrange(n) for _ in range(questions)]
    path = os.path.join(folder, "questions_%s.txt" % kind.name)
    with open(path, "w") as f:
        if kind is Swipl:
            f.write('format("loaded~n").\n')
            f.writelines('forall(e(%s, Y), format("-> ~w~n", [Y])).\n' % k for k in keys)
            f.write("halt.\n")
            command = [binary, "-q", program]
        else:
            f.writelines("#e(%s, :y)\n" % k for k in keys)
            command = [binary, program]
    started = time.monotonic()
    with open(path) as source:
        proc = subprocess.Popen(command, cwd=folder, stdin=source, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    marker = re.compile(rb"^(load : loading completed|loaded$)", re.M)
    loaded = None
    answers = 0
    pending = b""
    deadline = started + timeout + questions * 0.05
    try:
        while True:
            chunk = proc.stdout.read1(1 << 20) if time.monotonic() < deadline else b""
            if not chunk:
                break
            data = pending + chunk
            cut = data.rfind(b"\n") + 1
            lines, pending = data[:cut], data[cut:]
            if loaded is None and marker.search(lines):
                loaded = time.monotonic()
            answers += (b"\n" + lines).count(b"\n-> ")
        proc.wait(timeout=max(1.0, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return None
    ended = time.monotonic()
    if loaded is None or answers != questions or ended <= loaded:
        return None
    return questions / (ended - loaded)


class BusyCPUs:
    """One spinning process pinned to each named CPU while the block runs; killed at its end."""

    SPIN = "import os\nos.sched_setaffinity(0, {%d})\nwhile True:\n    pass\n"

    def __init__(self, cpus):
        self.cpus = cpus
        self.procs = []

    def __enter__(self):
        for cpu in self.cpus:
            self.procs.append(subprocess.Popen([sys.executable, "-c", self.SPIN % cpu]))
        time.sleep(0.2)  # each spinner is on its CPU before the program under test starts
        return self

    def __exit__(self, *exc):
        for proc in self.procs:
            proc.kill()
            proc.wait()
        self.procs = []


def busy_name(cpus):
    return "join hop2 with CPUs %s busy" % ",".join(str(c) for c in cpus)


def run_busy(kind, binary, folder, n, program, timeout, cpus):
    """The two-way join in a program of its own while the named CPUs are kept busy: its last
    answer, and the one-minute load average when the program started."""
    name = busy_name(cpus)
    figures = {}
    with BusyCPUs(cpus):
        figures[name + ": load average"] = os.getloadavg()[0]
        run = kind(binary, folder, program, timeout)
        try:
            if run.loaded() is not None:
                first, last, count = run.join(n - 1)
                figures[name + ": last answer"] = last if count == n - 1 else None
        except EOFError:
            pass
        finally:
            run.stop()
    return figures


def kb_to_mb(kb):
    return None if kb is None else kb / 1024.0


ROWS = [
    ("load", "s"),
    ("load, compiled form", "s"),
    ("first question after load", "s"),
    ("later one-key look-up", "s"),
    ("join: first answer", "s"),
    ("join: last answer", "s"),
    ("join without index: first answer", "s"),
    ("join without index: last answer", "s"),
    ("memory after load", "MB"),
    ("peak memory", "MB"),
    ("CPU, whole run", "cpu"),
    ("three-way join: last answer", "s"),
    ("three-way join: peak memory", "MB"),
    ("three-way join: CPU, whole run", "cpu"),
    ("negation: last answer", "s"),
    ("negation: peak memory", "MB"),
    ("string facts: load", "s"),
    ("string facts: load, compiled form", "s"),
    ("string facts: memory after load", "MB"),
    ("string facts: memory after compiled load", "MB"),
    ("small questions: a second (more is better)", "rate"),
    ("small questions: p50", "s"),
    ("small questions: p99", "s"),
    ("piped questions: a second (more is better)", "rate"),
    ("idle CPU over 1 s", "cpu"),
]


def show(value, unit):
    if value is None:
        return "-"
    if unit == "MB":
        return "%.0f MB" % value
    if unit == "rate":
        return "%.0f" % value
    if unit == "cpu":
        return "%.2f s CPU" % value
    if unit == "load":
        return "%.2f" % value
    if value < 0.001:
        return "%.2f ms" % (value * 1000)
    if value < 1:
        return "%.1f ms" % (value * 1000)
    return "%.2f s" % value


def ratio(a, b):
    if a is None or b is None or b <= 0:
        return "-"
    return "%.2f" % (a / b)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", default="10k,100k", help="fact counts, e.g. 10k,100k,1m")
    parser.add_argument("--quor", default=None, help="the quor program (default: the bench build, else build)")
    parser.add_argument("--swipl", default=shutil.which("swipl"), help="the SWI-Prolog program")
    parser.add_argument("--no-swipl", action="store_true", help="measure quor alone")
    parser.add_argument("--lookups", type=int, default=7, help="later look-ups per run (median)")
    parser.add_argument("--timeout", type=float, default=None, help="seconds any one wait may last")
    parser.add_argument("--plain-up-to", default="10k", help="largest size for the join without index")
    parser.add_argument("--keep", action="store_true", help="keep the generated files")
    parser.add_argument("--no-extras", action="store_true",
                        help="only the two-way join's figures (no three-way join, negation, strings, small questions)")
    parser.add_argument("--questions", type=int, default=2000, help="small questions in a row per size")
    parser.add_argument("--only", default=None,
                        help="comma-separated workloads to run, of " + ", ".join(WORKLOADS) + " (default: all)")
    parser.add_argument("--ttl", type=float, default=600.0,
                        help="quor's question lifetime in seconds (its default, 15, ends a long join early); 0 keeps the default")
    parser.add_argument("--busy-cpus", default="",
                        help="CPUs kept busy by spinning processes during an extra join run, e.g. 0,1")
    args = parser.parse_args()
    busy = [int(c) for c in args.busy_cpus.split(",") if c.strip()]
    if busy:
        allowed = os.sched_getaffinity(0)
        if not set(busy) <= allowed:
            sys.exit("scale: --busy-cpus names CPUs this process may not use (allowed: %s)" % sorted(allowed))
        ROWS.extend([(busy_name(busy) + ": last answer", "s"), (busy_name(busy) + ": load average", "load")])

    Quor.ttl = args.ttl
    global ONLY
    if args.only:
        ONLY = {w.strip() for w in args.only.split(",") if w.strip()}
        unknown = ONLY - set(WORKLOADS)
        if unknown:
            sys.exit("scale: unknown workloads %s (known: %s)" % (", ".join(sorted(unknown)), ", ".join(WORKLOADS)))
    quor = args.quor
    if not quor:
        for candidate in ("build-bench/app/quor", "build/app/quor"):
            if os.access(os.path.join(ROOT, candidate), os.X_OK):
                quor = os.path.join(ROOT, candidate)
                break
    if not quor or not os.access(quor, os.X_OK):
        sys.exit("scale: no quor program (build it, or name it with --quor)")
    # The programs run in a temporary folder: a relative path would name nothing there.
    quor = os.path.abspath(quor)
    swipl = None if args.no_swipl else args.swipl
    if not args.no_swipl and not swipl:
        print("scale: swipl not found (make deps-bench installs it); measuring quor alone", file=sys.stderr)

    sizes = [parse_size(s) for s in args.sizes.split(",") if s.strip()]
    plain_limit = parse_size(args.plain_up_to)
    folder = tempfile.mkdtemp(prefix="quor_scale_")
    results = []
    try:
        for n in sizes:
            timeout = args.timeout or max(60.0, n / 1000000.0 * 300.0)
            quor_file = os.path.join(folder, "e.txt")
            plain_file = os.path.join(folder, "e_plain.txt")
            prolog_file = os.path.join(folder, "e.pl")
            write_quor(quor_file, n, True)
            plain = n <= plain_limit
            if plain:
                write_quor(plain_file, n, False)
            mine, theirs = {}, {}
            if wants("join"):
                print("== %s facts: quor %s" % (size_name(n), quor), file=sys.stderr, flush=True)
                mine = run_size(Quor, quor, folder, n, quor_file, plain_file, args.lookups, timeout, plain)
            if swipl:
                write_prolog(prolog_file, n)
            if swipl and wants("join"):
                print("== %s facts: %s" % (size_name(n), swipl), file=sys.stderr, flush=True)
                theirs = run_size(Swipl, swipl, folder, n, prolog_file, prolog_file, args.lookups, timeout, plain)
            if busy:
                print("== %s facts, CPUs %s busy" % (size_name(n), args.busy_cpus), file=sys.stderr, flush=True)
                mine.update(run_busy(Quor, quor, folder, n, quor_file, timeout, busy))
                if swipl:
                    theirs.update(run_busy(Swipl, swipl, folder, n, prolog_file, timeout, busy))
            if not args.no_extras:
                files = {name: os.path.join(folder, name + ".txt") for name in ("hop3", "negation", "strings")}
                files["e"] = quor_file
                write_quor_hop3(files["hop3"], n)
                write_quor_negation(files["negation"], n)
                write_quor_strings(files["strings"], n)
                print("== %s facts, more workloads: quor" % size_name(n), file=sys.stderr, flush=True)
                mine.update(run_extras(Quor, quor, folder, n, files, timeout, args.questions))
                if swipl:
                    files = {name: os.path.join(folder, name + ".pl") for name in ("hop3", "negation", "strings")}
                    files["e"] = prolog_file
                    write_prolog_hop3(files["hop3"], n)
                    write_prolog_negation(files["negation"], n)
                    write_prolog_strings(files["strings"], n)
                    files["qlf"] = qcompile(swipl, folder, prolog_file) if wants("join") else None
                    files["strings_qlf"] = qcompile(swipl, folder, files["strings"]) if wants("strings") else None
                    print("== %s facts, more workloads: %s" % (size_name(n), swipl), file=sys.stderr, flush=True)
                    theirs.update(run_extras(Swipl, swipl, folder, n, files, timeout, args.questions))
                    # Our load is set beside SWI-Prolog's compiled load as well as its consult.
                    if wants("join"):
                        mine["load, compiled form"] = mine.get("load")
                    if wants("strings"):
                        mine["string facts: load, compiled form"] = mine.get("string facts: load")
                        mine["string facts: memory after compiled load"] = mine.get("string facts: memory after load")
            results.append((n, mine, theirs))
            report(results)
    finally:
        if args.keep:
            print("scale: files kept in %s" % folder, file=sys.stderr)
        else:
            shutil.rmtree(folder, ignore_errors=True)


def report(results):
    """Prints the table of the sizes measured so far (again after each size)."""
    print()
    print("| figure | facts | quor | SWI-Prolog | ratio | quor growth | SWI growth |")
    print("|---|---|---|---|---|---|---|")
    for row, unit in ROWS:
        previous = None
        for n, mine, theirs in results:
            if row not in mine and row not in theirs:
                continue
            a, b = mine.get(row), theirs.get(row)
            growth_a = growth_b = "-"
            if previous is not None:
                growth_a = ratio(a, previous[0])
                growth_b = ratio(b, previous[1])
            print("| %s | %s | %s | %s | %s | %s | %s |" % (row, size_name(n), show(a, unit), show(b, unit),
                                                           ratio(a, b) if unit != "load" else "-", growth_a, growth_b))
            previous = (a, b)
    for n, mine, theirs in results:
        if "join answers" in mine and mine.get("join answers") != n - 1:
            print("\nquor printed %s of %d join answers at %s" % (mine.get("join answers"), n - 1, size_name(n)))
        if "join answers" in theirs and theirs.get("join answers") != n - 1:
            print("\nSWI-Prolog printed %s of %d join answers at %s" % (theirs.get("join answers"), n - 1, size_name(n)))
    # What a fact costs: the growth of the resident size between the two largest sizes, per fact.
    if len(results) >= 2:
        (n0, a0, b0), (n1, a1, b1) = results[-2], results[-1]
        for name, x, y in (("quor", a0, a1), ("SWI-Prolog", b0, b1)):
            if x.get("memory after load") and y.get("memory after load"):
                per = (y["memory after load"] - x["memory after load"]) * 1048576.0 / (n1 - n0)
                print("\n%s memory after load: %.0f bytes a fact (from %s to %s)" % (name, per, size_name(n0), size_name(n1)))
    sys.stdout.flush()


if __name__ == "__main__":
    main()
