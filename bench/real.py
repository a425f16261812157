#!/usr/bin/env python3
"""Real knowledge workloads: the quor program against SWI-Prolog on deep and wide knowledge.

Workloads (each written for quor and for SWI-Prolog from the same data):
- wordnet: WordNet 3.0's nouns (Debian's wordnet-base, data.noun): a fact hyp(child, parent) for
  every hypernym (`@`) and instance hypernym (`@i`) pointer between two noun synsets (84,427),
  named after the synsets' offsets (n02084071 is dog), and the right-recursive rule
  anc(X, Y) :- hyp(X, Y). anc(X, Y) :- hyp(X, Z), anc(Z, Y). Questions: the ancestors of dog,
  the descendants of entity (n00001740), all pairs of anc, and siblings (two different synsets
  with a hypernym in common).
- hierarchy: a generated hierarchy shaped like WordNet's: node h0 is the root, every other node
  has a random earlier node as parent and one in ten a second one; the descendants of the root.
- chain: links k0 -> k1 -> ... -> kn; everything below the head k0.
  Hierarchies and chains at 10k, 100k and 1M nodes (--sizes).
- university: a university base in the shape of the Lehigh University Benchmark
  (bench/real_lubm.py: about 100k facts and 48 rules), its 14 queries and questions of classes and
  properties, all asked in one session, in order.

The peers: SWI-Prolog tabled as its users table (the graph's recursion written left-recursively
so that the recursive call keeps the question's bound argument: anc/2 with the first argument
bound, its mirror anc_down/2 with the second; the university's derived predicates all tabled) and
plain SWI-Prolog (the same right-recursive rules as quor), both loaded from their compiled form
(qcompile), with the output fully buffered and every answer written as a line. The plain run is
left out where it would not terminate or would take far longer than the rest (--plain-up-to).

Each program runs as a user runs it, on pipes, its questions written to its standard input. For
each question: the time to the last answer line, the time until the next line may run (quor: the
answer of a trivial question written right after it, which quor runs once the question has
settled; SWI-Prolog: the end of its goal), the answer lines, the distinct answers and whether
their set equals SWI-Prolog's (differences are shown), the CPU seconds of the program over the
question, the peak resident size (VmHWM) of the session and the memory per answer (the peak's
growth over the resident size after loading, by distinct answers). The graph questions each run
in a session of their own, so that their peaks are their own; the university's share one.

quor runs with generous settings (a question lifetime of an hour and a memory bound of 16 GB,
--ttl and --memory), since the point is to measure; the 1M hierarchy and chain are also asked
with its default settings, to tell whether they are answered whole. The settings are a file named
to the program with -s: by itself it reads the file named after its own file name (a program
copied as quor-after reads quor-after.json), which a bench run of a renamed build would miss.

    bench/real.py --quor build-bench/app/quor                    # everything: 10k, 100k, 1M
    bench/real.py --only wordnet,university --sizes 10k,100k
    taskset -c 0-3 bench/real.py --keep                          # keep the files and outputs
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import random

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import scale  # noqa: E402  (the process driver and helpers: Program, qcompile, write_chunks)
import real_lubm as lubm  # noqa: E402

WORDNET = "/usr/share/wordnet/data.noun"
DOG, ENTITY = "n02084071", "n00001740"


# ---------------------------------------------------------------------------------------------
# Data

def wordnet_edges(path):
    """(child, parent) for every hypernym and instance hypernym pointer between noun synsets."""
    edges = []
    with open(path) as f:
        for line in f:
            if line.startswith("  "):
                continue  # the licence at the top
            fields = line.split()
            words = int(fields[3], 16)
            i = 4 + 2 * words
            pointers = int(fields[i])
            i += 1
            for _ in range(pointers):
                symbol, target, pos = fields[i], fields[i + 1], fields[i + 2]
                i += 4
                if pos == "n" and symbol in ("@", "@i"):
                    edges.append(("n" + fields[0], "n" + target))
    return edges


def hierarchy_edges(n, seed=7):
    rng = random.Random(seed + n)
    edges = []
    for i in range(1, n):
        first = rng.randrange(i)
        edges.append(("h%d" % i, "h%d" % first))
        if i > 1 and rng.randrange(10) == 0:
            second = rng.randrange(i - 1)
            edges.append(("h%d" % i, "h%d" % (second if second < first else second + 1)))
    return edges


def chain_edges(n):
    return [("k%d" % i, "k%d" % (i + 1)) for i in range(n)]


def write_quor_graph(path, edges, siblings):
    rules = "anc {\n    (:x, :y) :- #hyp(:x, :y);\n    (:x, :y) :- #hyp(:x, :z), #anc(:z, :y);\n}\n"
    if siblings:
        rules += "\nsibling {\n    (:x, :y) :- #hyp(:x, :p), #hyp(:y, :p), neq(:x, :y);\n}\n"
    scale.write_chunks(path, "hyp {index = [0, 1]} {\n", ("    (%s, %s);\n" % e for e in edges), "}\n\n" + rules)


def write_prolog_graph(path, edges, siblings, tabled):
    if tabled:
        head = ":- table anc/2, anc_down/2.\n"
        rules = ("anc(X, Y) :- hyp(X, Y).\nanc(X, Y) :- anc(X, Z), hyp(Z, Y).\n"
                 "anc_down(X, Y) :- hyp(X, Y).\nanc_down(X, Y) :- anc_down(Z, Y), hyp(X, Z).\n")
    else:
        head = ""
        rules = "anc(X, Y) :- hyp(X, Y).\nanc(X, Y) :- hyp(X, Z), anc(Z, Y).\nanc_down(X, Y) :- anc(X, Y).\n"
    if siblings:
        rules += "sibling(X, Y) :- hyp(X, P), hyp(Y, P), X \\== Y.\n"
    scale.write_chunks(path, head, ("hyp(%s, %s).\n" % e for e in edges), rules)


# ---------------------------------------------------------------------------------------------
# Questions: quor's text, SWI-Prolog's goal (tabled, plain) and the variables the answers bind.

class Question:
    def __init__(self, name, quor, tabled, plain, variables, expected=None):
        self.name, self.quor, self.tabled, self.plain = name, quor, tabled, plain
        self.variables, self.expected = variables, expected


def graph_questions(kind, n=None):
    if kind == "wordnet":
        return [Question("ancestors of dog", "#anc(%s, :y)" % DOG, "anc(%s, Y)" % DOG, "anc(%s, Y)" % DOG, ["Y"]),
                Question("descendants of entity", "#anc(:x, %s)" % ENTITY, "anc_down(X, %s)" % ENTITY,
                         "anc(X, %s)" % ENTITY, ["X"]),
                Question("all pairs", "#anc(:x, :y)", "anc(X, Y)", "anc(X, Y)", ["X", "Y"]),
                Question("siblings", "#sibling(:x, :y)", "sibling(X, Y)", "sibling(X, Y)", ["X", "Y"])]
    if kind == "hierarchy":
        return [Question("descendants of the root", "#anc(:x, h0)", "anc_down(X, h0)", "anc(X, h0)", ["X"], n - 1)]
    return [Question("below the head", "#anc(k0, :y)", "anc(k0, Y)", "anc(k0, Y)", ["Y"], n)]


def university_questions():
    out = []
    for name, goals in lubm.QUESTIONS:
        goal = lubm.prolog_question(goals)
        out.append(Question(name, lubm.quor_question(goals), goal, goal, lubm.variables(goals)))
    return out


# ---------------------------------------------------------------------------------------------
# Sessions on pipes

def cpu_of(program):
    return program.cpu() or 0.0


class Session:
    """One program on pipes; its output is kept in a file, cut at each question's end."""

    def __init__(self, command, folder, timeout, output):
        self.p = scale.Program(command, folder)
        self.timeout = timeout
        self.out = open(output, "wb")
        self.mark = 0

    def pump(self, pattern, deadline, answer_marker):
        """Reads until a line matches the pattern: (time of the last chunk with an answer line,
        time of the match, answer lines), or None for the match on a time-out or end."""
        regex = re.compile(pattern, re.M)
        last, count = None, 0
        while True:
            chunk, now = self.p.read_lines(deadline)
            if chunk is None:
                return last, None, count
            if not chunk:
                continue
            self.out.write(chunk)
            found = (b"\n" + chunk).count(answer_marker)
            match = regex.search(chunk)
            if match:
                # answer lines after the match belong to what follows it
                found -= (b"\n" + chunk[match.start():]).count(answer_marker)
                if found:
                    last = now
                count += found
                return last, now, count
            if found:
                count += found
                last = now

    def segment(self):
        """The output since the previous call: (start, end) offsets in the output file."""
        self.out.flush()
        end = self.out.tell()
        start, self.mark = self.mark, end
        return start, end

    def memory(self, field):
        return self.p.memory(field)

    def close(self, bye):
        try:
            self.p.stop(bye)
        finally:
            # whatever it printed on its way out
            try:
                while True:
                    chunk, _ = self.p.read_lines(time.monotonic() + 0.2)
                    if not chunk:
                        break
                    self.out.write(chunk)
            except (EOFError, OSError, ValueError):
                pass
            self.out.close()


class QuorSession(Session):
    name = "quor"
    ANSWER = b"\n-> "
    MARK = "eq(zzend, :zzend)"

    def __init__(self, binary, folder, arguments, timeout, output):
        Session.__init__(self, [binary] + arguments, folder, timeout, output)

    def loaded(self):
        # A settings file that does not read leaves the program with its defaults: no figures then.
        deadline = time.monotonic() + self.timeout
        ready = re.compile(rb"^load : loading completed", re.M)
        refused = re.compile(rb"^sorry, (configuration|cannot read) .*$", re.M)
        t = None
        while t is None:
            chunk, now = self.p.read_lines(deadline)
            if chunk is None:
                return None
            if refused.search(chunk):
                sys.exit("real: quor did not take its settings: %s" % refused.search(chunk).group(0).decode())
            if chunk and ready.search(chunk):
                t = now
        # a trivial question first: the holders are attached and indexed once it has answered
        sent = self.p.send(self.MARK + "\n")
        self.pump(rb"^-> \( zzend \)", sent + self.timeout, self.ANSWER)
        self.segment()
        return t - self.p.started

    def ask(self, question):
        # The question and a trivial one after it: quor takes the next line once the question
        # has settled, so the trivial one's answer tells when a next line may run.
        cpu = cpu_of(self.p)
        sent = self.p.send("%s\n%s\n" % (question.quor, self.MARK))
        last, end, count = self.pump(rb"^-> \( zzend \)", sent + self.timeout, self.ANSWER)
        return {"last": None if last is None else last - sent, "next": None if end is None else end - sent,
                "lines": count, "cpu": cpu_of(self.p) - cpu, "done": end is not None}

    def close(self):
        Session.close(self, "/bye\n")


class SwiSession(Session):
    ANSWER = b"\n-> "

    def __init__(self, binary, folder, program, timeout, output, name):
        Session.__init__(self, [binary, "-q", program], folder, timeout, output)
        self.name = name

    def loaded(self):
        self.p.send('set_stream(user_output, buffer(full)), format("loaded~n"), flush_output.\n')
        t = self.p.wait_for(r"^loaded$", self.timeout)
        self.segment()
        return None if t is None else t - self.p.started

    def ask(self, question, plain):
        goal = question.plain if plain else question.tabled
        form = "\\t".join("~w" for _ in question.variables)
        cpu = cpu_of(self.p)
        # an error (a stack overflow of the plain program) is printed, and the goal ends
        sent = self.p.send('catch(forall((%s), format("-> %s~n", [%s])), E, print_message(error, E)), '
                           'format("zzend~n"), flush_output.\n' % (goal, form, ", ".join(question.variables)))
        last, end, count = self.pump(rb"^zzend$", sent + self.timeout, self.ANSWER)
        return {"last": None if last is None else last - sent, "next": None if end is None else end - sent,
                "lines": count, "cpu": cpu_of(self.p) - cpu, "done": end is not None}

    def close(self):
        Session.close(self, "halt.\n")


# ---------------------------------------------------------------------------------------------
# Answer sets

QUOR_LINE = re.compile(rb"^-> \( (.*) \) := ([0-9.]+)", re.M)
SWI_LINE = re.compile(rb"^-> (.*)$", re.M)


def answers_file(raw, start, end, quor, target):
    """Writes the distinct answers of one question (terms joined by tabs, strings unquoted),
    sorted, to target: their number."""
    with open(raw, "rb") as f:
        f.seek(start)
        data = f.read(end - start)
    unsorted = target + ".unsorted"
    with open(unsorted, "wb") as out:
        if quor:
            for terms, truth in QUOR_LINE.findall(data):
                if float(truth) <= 0 or terms == b"zzend":
                    continue  # a failed answer, or the answer of the trivial question after it
                parts = terms.split(b" , ")
                out.write(b"\t".join(p[1:-1] if p[:1] == b'"' else p for p in parts) + b"\n")
        else:
            for terms in SWI_LINE.findall(data):
                out.write(terms + b"\n")
    del data
    subprocess.run(["sort", "-u", "-S", "256M", "-o", target, unsorted], check=True,
                   env=dict(os.environ, LC_ALL="C"))
    os.remove(unsorted)
    with open(target, "rb") as f:
        return sum(1 for _ in f)


def compare(mine, theirs, shown=3):
    """(only in mine, only in theirs, examples) of two sorted answer files."""
    only_a, only_b, examples = 0, 0, []
    with open(mine, "rb") as a, open(theirs, "rb") as b:
        x, y = a.readline(), b.readline()
        while x or y:
            if x and (not y or x < y):
                only_a += 1
                if len(examples) < shown:
                    examples.append("only quor: " + x.decode(errors="replace").strip())
                x = a.readline()
            elif y and (not x or y < x):
                only_b += 1
                if len(examples) < 2 * shown:
                    examples.append("only SWI: " + y.decode(errors="replace").strip())
                y = b.readline()
            else:
                x, y = a.readline(), b.readline()
    return only_a, only_b, examples


# ---------------------------------------------------------------------------------------------
# Running a workload

def generous(args):
    """The settings quor measures with: {key: (type, value)} of its "substrate" section."""
    return {"ttl": ("real", args.ttl), "memory": ("uint", args.memory)}


def write_config(folder, settings):
    """A folder for quor's sessions, and the settings file it is given with -s (None: the folder
    alone, with no settings file, so the program runs with its defaults)."""
    os.makedirs(folder, exist_ok=True)
    if not settings:
        return None
    path = os.path.join(folder, "settings.json")
    keys = ", ".join('"%s": {"type": "%s", "data": %s}' % (k, t, v) for k, (t, v) in settings.items())
    with open(path, "w") as f:
        f.write('{"substrate": {%s}}\n' % keys)
    return path


def run_session(session, questions, args, folder, tag, plain=False):
    """Loads, asks the questions in order, and gathers each one's figures and answer file."""
    figures = {"questions": []}
    try:
        figures["load"] = session.loaded()
        figures["after load"] = session.memory("VmRSS")
        for i, q in enumerate(questions):
            if figures["load"] is None:
                break
            print("   %s: %s" % (session.name, q.name), file=sys.stderr, flush=True)
            r = session.ask(q, plain) if isinstance(session, SwiSession) else session.ask(q)
            r["hwm"] = session.memory("VmHWM")
            r["span"] = session.segment()
            figures["questions"].append(r)
            if not r["done"]:
                break  # a question still answering at the time-out: the session is of no more use
    except EOFError:
        figures["ended"] = True
    finally:
        session.close()
    figures["hwm"] = max([r["hwm"] or 0 for r in figures["questions"]] + [0]) or None
    raw = session.out.name
    for i, r in enumerate(figures["questions"]):
        target = os.path.join(folder, "%s.%d.answers" % (tag, i))
        r["distinct"] = answers_file(raw, r["span"][0], r["span"][1], isinstance(session, QuorSession), target)
        r["answers"] = target
    given_up = re.findall(rb"given up at [^\n]*", open(raw, "rb").read())
    figures["given up"] = [g.decode() for g in given_up]
    if not args.keep:
        os.remove(raw)
    return figures


def quor_files_and_swi(args, folder, name, write_quor, write_prolog):
    """Writes the programs once: quor's file, SWI-Prolog's tabled and plain compiled forms."""
    quor_file = os.path.join(folder, name + ".txt")
    write_quor(quor_file)
    programs = {}
    if args.swipl:
        for variant in ("tabled", "plain"):
            pl = os.path.join(folder, "%s_%s.pl" % (name, variant))
            write_prolog(pl, variant == "tabled")
            programs[variant] = scale.qcompile(args.swipl, folder, pl) or pl
    return quor_file, programs


def run_workload(args, folder, title, name, questions, write_quor, write_prolog, plain, one_session,
                 timeout, defaults=False):
    """Runs the questions in quor (generous settings, and default ones on request) and SWI-Prolog
    (tabled, plain): the figures of each, by question."""
    print("== %s" % title, file=sys.stderr, flush=True)
    quor_file, programs = quor_files_and_swi(args, folder, name, write_quor, write_prolog)
    runs = {}
    batches = [questions] if one_session else [[q] for q in questions]
    settings = [("quor", generous(args))] + ([("quor, default settings", None)] if defaults else [])
    for label, config in settings:
        tag = "quor-generous" if config else "quor-default"
        where = os.path.join(folder, tag)
        config = write_config(where, config)
        runs[label] = []
        for b, batch in enumerate(batches):
            output = os.path.join(folder, "%s.%s.%d.out" % (name, tag, b))
            session = QuorSession(args.quor, where, (["-s", config] if config else []) + [quor_file], timeout,
                                  output)
            runs[label].append(run_session(session, batch, args, folder, "%s.%s.%d" % (name, tag, b)))
    for variant in ("tabled", "plain"):
        if variant not in programs or (variant == "plain" and not plain):
            continue
        label = "SWI-Prolog " + variant
        runs[label] = []
        for b, batch in enumerate(batches):
            output = os.path.join(folder, "%s.%s.%d.out" % (name, variant, b))
            session = SwiSession(args.swipl, folder, programs[variant], timeout, output, label)
            runs[label].append(run_session(session, batch, args, folder, "%s.%s.%d" % (name, variant, b),
                                           plain=variant == "plain"))
    return {"title": title, "questions": questions, "runs": runs, "one session": one_session}


# ---------------------------------------------------------------------------------------------
# The report

def per_question(result, label):
    """Each question's figures in one run (label), with the load and the session's peak and
    resident size after load beside them; None where the run did not reach the question."""
    runs = result["runs"].get(label)
    out = []
    if not runs:
        return [None] * len(result["questions"])
    if result["one session"]:
        # a question's memory is the growth of the session's peak over it
        session = runs[0]
        before = session["after load"]
        for i in range(len(result["questions"])):
            r = session["questions"][i] if i < len(session["questions"]) else None
            out.append(None if r is None else dict(r, load=session["load"], after=before,
                                                   peak=session["hwm"], given=session["given up"]))
            if r and r["hwm"]:
                before = max(before or 0, r["hwm"])
    else:
        for session in runs:
            r = session["questions"][0] if session["questions"] else None
            out.append(None if r is None else dict(r, load=session["load"], after=session["after load"],
                                                   peak=session["hwm"], given=session["given up"]))
    return out


def seconds(v):
    if v is None:
        return "-"
    if v < 0.001:
        return "%.2f ms" % (v * 1000)
    if v < 1:
        return "%.0f ms" % (v * 1000)
    return "%.2f s" % v


def mb(kb):
    return "-" if kb is None else "%.0f MB" % (kb / 1024.0)


def ratio(a, b):
    if a is None or b is None or b <= 0:
        return "-"
    return "%.1f" % (a / b) if a / b >= 10 else "%.2f" % (a / b)


def per_answer(r):
    """Bytes the peak grew over the resident size after load, by distinct answers."""
    if not r or not r.get("hwm") or not r.get("after") or not r.get("distinct"):
        return None
    return max(0, r["hwm"] - r["after"]) * 1024.0 / r["distinct"]


def report(result, out):
    title, questions = result["title"], result["questions"]
    quor = per_question(result, "quor")
    tabled = per_question(result, "SWI-Prolog tabled")
    plain = per_question(result, "SWI-Prolog plain")
    default = per_question(result, "quor, default settings") if "quor, default settings" in result["runs"] else None
    w = out.write
    w("\n### %s\n\n" % title)
    loads = []
    for label, rows in (("quor", quor), ("tabled SWI-Prolog", tabled), ("plain SWI-Prolog", plain)):
        first = next((r for r in rows if r), None)
        if first:
            loads.append("%s %s (%s after load%s)" % (label, seconds(first["load"]), mb(first["after"]),
                                                      ", session peak " + mb(first["peak"]) if result["one session"] else ""))
    w("Load: %s.%s\n\n" % ("; ".join(loads), " All questions in one session, in this order; peak memory"
                                              " after each question." if result["one session"] else ""))
    w("| question | answers quor / SWI | same set | last answer quor / tabled SWI | ratio | next line may run "
      "quor / tabled SWI | ratio | CPU quor / tabled SWI | peak quor / tabled SWI | ratio | bytes an answer "
      "quor / tabled SWI | plain SWI: end, peak |\n")
    w("|---|---|---|---|---|---|---|---|---|---|---|---|\n")
    notes = []
    for i, q in enumerate(questions):
        a, b, c = quor[i], tabled[i], plain[i]
        same = "-"
        if a and b:
            only_a, only_b, examples = compare(a["answers"], b["answers"])
            same = "yes" if not only_a and not only_b else "**no**: %d only quor, %d only SWI" % (only_a, only_b)
            if examples:
                notes.append("%s: %s" % (q.name, "; ".join(examples)))
            if c and c.get("distinct") is not None:
                pa, pb, ex = compare(c["answers"], b["answers"])
                if pa or pb:
                    notes.append("%s: plain and tabled SWI-Prolog differ (%d, %d)" % (q.name, pa, pb))
        if a and a["lines"] != a["distinct"]:
            notes.append("%s: quor printed %d lines for %d distinct answers" % (q.name, a["lines"], a["distinct"]))
        if q.expected is not None and a and a["distinct"] != q.expected:
            notes.append("%s: quor answered %d of %d" % (q.name, a["distinct"], q.expected))
        if a and a["given"]:
            notes.append("%s: quor %s" % (q.name, "; ".join(a["given"])))
        count = "%s / %s" % ("-" if not a else "{:,}".format(a["distinct"]), "-" if not b else "{:,}".format(b["distinct"]))
        pa, pb = per_answer(a), per_answer(b)
        plain_cell = "-"
        if c:
            plain_cell = "%s, %s" % (seconds(c["next"]) if c["done"] else "did not end", mb(c["hwm"]))
        w("| %s | %s | %s | %s / %s | %s | %s / %s | %s | %s / %s | %s / %s | %s | %s / %s | %s |\n" % (
            q.name, count, same,
            seconds(a and a["last"]), seconds(b and b["last"]), ratio(a and a["last"], b and b["last"]),
            seconds(a and a["next"]), seconds(b and b["next"]), ratio(a and a["next"], b and b["next"]),
            "-" if not a else "%.2f s" % a["cpu"], "-" if not b else "%.2f s" % b["cpu"],
            mb(a and a["hwm"]), mb(b and b["hwm"]), ratio(a and a["hwm"], b and b["hwm"]),
            "-" if pa is None else "%.0f" % pa, "-" if pb is None else "%.0f" % pb, plain_cell))
    if result["one session"]:
        totals = []
        for label, rows in (("quor", quor), ("tabled SWI-Prolog", tabled), ("plain SWI-Prolog", plain)):
            if rows and all(r and r["next"] is not None for r in rows):
                totals.append((label, sum(r["next"] for r in rows)))
        if totals:
            notes.append("all the questions, each until the next line may run: %s%s" % (
                ", ".join("%s %s" % (label, seconds(t)) for label, t in totals),
                " (quor ÷ tabled SWI-Prolog %s)" % ratio(totals[0][1], totals[1][1])
                if len(totals) > 1 and totals[0][0] == "quor" and totals[1][0] == "tabled SWI-Prolog" else ""))
    if default:
        for i, q in enumerate(questions):
            d = default[i]
            if d is None:
                notes.append("%s, quor with default settings: no figures" % q.name)
                continue
            whole = q.expected is not None and d["distinct"] == q.expected and not d["given"]
            notes.append("%s, quor with default settings: %s answers of %s in %s (%s peak)%s" % (
                q.name, "{:,}".format(d["distinct"]), "{:,}".format(q.expected) if q.expected else "?",
                seconds(d["last"]), mb(d["hwm"]),
                ": answered whole" if whole else ": **not answered whole**%s" % (
                    " (%s)" % "; ".join(d["given"]) if d["given"] else "")))
    for note in notes:
        w("\n- %s" % note)
    w("\n")
    out.flush()


# ---------------------------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quor", default=None, help="the quor program (default: the bench build, else build)")
    parser.add_argument("--swipl", default=shutil.which("swipl"), help="the SWI-Prolog program")
    parser.add_argument("--no-swipl", action="store_true", help="measure quor alone")
    parser.add_argument("--only", default="wordnet,hierarchy,chain,university",
                        help="workloads, of wordnet, hierarchy, chain, university")
    parser.add_argument("--sizes", default="10k,100k,1m", help="hierarchy and chain sizes")
    parser.add_argument("--plain-up-to", default="1m", help="largest hierarchy and chain plain SWI-Prolog runs")
    parser.add_argument("--no-plain", action="store_true", help="no plain SWI-Prolog runs")
    parser.add_argument("--questions", default=None,
                        help="WordNet's questions to ask, by words of their names (e.g. descendants,dog)")
    parser.add_argument("--no-defaults", action="store_true", help="no run with quor's default settings at 1M")
    parser.add_argument("--universities", type=int, default=1, help="universities in the university base")
    parser.add_argument("--timeout", type=float, default=None, help="seconds a question may take")
    parser.add_argument("--ttl", type=float, default=3600.0, help="quor's question lifetime, in seconds")
    parser.add_argument("--memory", type=int, default=16384, help="quor's memory bound, in MB")
    parser.add_argument("--keep", action="store_true", help="keep the generated files and outputs")
    parser.add_argument("--wordnet", default=WORDNET, help="WordNet's data.noun")
    args = parser.parse_args()

    quor = args.quor
    if not quor:
        for candidate in ("build-bench/app/quor", "build/app/quor"):
            if os.access(os.path.join(scale.ROOT, candidate), os.X_OK):
                quor = os.path.join(scale.ROOT, candidate)
                break
    if not quor or not os.access(quor, os.X_OK):
        sys.exit("real: no quor program (build it, or name it with --quor)")
    args.quor = os.path.abspath(quor)
    if args.no_swipl:
        args.swipl = None
    elif not args.swipl:
        print("real: swipl not found (make deps-bench installs it); measuring quor alone", file=sys.stderr)
    only = [w.strip() for w in args.only.split(",") if w.strip()]
    sizes = [scale.parse_size(s) for s in args.sizes.split(",") if s.strip()]
    plain_limit = -1 if args.no_plain else scale.parse_size(args.plain_up_to)

    folder = tempfile.mkdtemp(prefix="quor_real_")
    out = sys.stdout
    out.write("quor %s; SWI-Prolog %s; load average %.2f; CPUs %s\n" % (
        args.quor, args.swipl or "-", os.getloadavg()[0], ",".join(str(c) for c in sorted(os.sched_getaffinity(0)))))
    out.write("quor runs with a question lifetime of %d s and a memory bound of %d MB (generous, to measure)"
              "%s.\n" % (args.ttl, args.memory,
                         "" if args.no_defaults else "; the 1M hierarchy and chain also with its defaults"))
    try:
        if "wordnet" in only:
            if not os.path.exists(args.wordnet):
                print("real: %s not found (make deps-bench installs wordnet-base)" % args.wordnet, file=sys.stderr)
            else:
                edges = wordnet_edges(args.wordnet)
                questions = graph_questions("wordnet")
                if args.questions:
                    words = [w.strip() for w in args.questions.split(",") if w.strip()]
                    questions = [q for q in questions if any(w in q.name for w in words)]
                report(run_workload(
                    args, folder, "WordNet 3.0 nouns: %s hypernym facts" % "{:,}".format(len(edges)), "wordnet",
                    questions,
                    lambda p: write_quor_graph(p, edges, True),
                    lambda p, tabled: write_prolog_graph(p, edges, True, tabled),
                    not args.no_plain, False, args.timeout or 1800), out)
        for kind in ("hierarchy", "chain"):
            if kind not in only:
                continue
            for n in sizes:
                edges = hierarchy_edges(n) if kind == "hierarchy" else chain_edges(n)
                title = ("hierarchy of %s nodes (%s parent facts)" % (scale.size_name(n), "{:,}".format(len(edges)))
                         if kind == "hierarchy" else "chain of %s links, right-recursive" % scale.size_name(n))
                report(run_workload(
                    args, folder, title, "%s%d" % (kind, n), graph_questions(kind, n),
                    lambda p: write_quor_graph(p, edges, False),
                    lambda p, tabled: write_prolog_graph(p, edges, False, tabled),
                    n <= plain_limit, False, args.timeout or max(300.0, n / 1000000.0 * 1800),
                    defaults=n >= 1000000 and not args.no_defaults), out)
        if "university" in only:
            facts = lubm.generate(args.universities)
            count = sum(len(rows) for rows in facts.values())
            report(run_workload(
                args, folder, "university base (%d universit%s): %s facts, %d rules, %d questions" % (
                    args.universities, "y" if args.universities == 1 else "ies", "{:,}".format(count),
                    len(lubm.RULES), len(lubm.QUESTIONS)),
                "university", university_questions(),
                lambda p: lubm.write_quor(p, facts),
                lambda p, tabled: lubm.write_prolog(p, facts, tabled),
                True, True, args.timeout or 1800), out)
    finally:
        if args.keep:
            print("real: files kept in %s" % folder, file=sys.stderr)
        else:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
