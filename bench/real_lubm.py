"""A university knowledge base in the shape of the Lehigh University Benchmark, for bench/real.py.

The generator follows the published structure of that benchmark's ontology (univ-bench) and the
proportions its data generator documents: each university has 15 to 25 departments; each
department 7 to 10 full professors, 10 to 14 associate professors, 8 to 11 assistant professors
and 5 to 7 lecturers (one full professor heads it, and so is its chair), 8 to 14 undergraduate
and 3 to 4 graduate students a faculty member, 10 to 20 research groups, one or two courses and
one or two graduate courses a faculty member teaches; students take two to four courses (a
graduate student one to three graduate courses), a fifth of the undergraduates and every graduate
student have a professor as advisor, a fifth to a quarter of the graduate students assist in
teaching a course and a quarter to a third assist in research; faculty members hold their three
degrees from universities picked among a thousand, graduate students their first; publications
(15 to 20 a full professor, 10 to 18 an associate, 5 to 10 an assistant, up to 5 a lecturer) of
the ontology's kinds, some written with graduate students of the department. About 100k facts a
university.

The rules are the ontology's: subclasses (a professor is a faculty member, an employee, a person;
an article is a publication), its definitions (a student takes a course, a chair heads a
department, an employee works for an organization, a teaching assistant assists in a course),
subproperties (headOf within worksFor within memberOf; the three degrees within degreeFrom),
inverses (member of memberOf, hasAlumnus of degreeFrom, authorOf of publicationAuthor) and the
transitive subOrganizationOf; and a few relations users derive from them (colleagues, co-authors,
a student's teachers, who offers a course).

One data set and one set of rules are written for quor and for SWI-Prolog (plain, and tabled as
its users table a Datalog program: every derived predicate tabled, transitivity left-recursive).
"""

import random


class Text(str):
    """A string value (a name, an address), written quoted in both languages."""


# ---------------------------------------------------------------------------------------------
# The data

def generate(universities=1, seed=20261218):
    rng = random.Random(seed)
    facts = {}

    def add(label, *args):
        facts.setdefault(label, []).append(args)

    pub_kinds = ["journalArticle", "conferencePaper", "technicalReport", "book", "manual",
                 "software", "specification", "unofficialPublication", "publication"]
    degree_universities = set()

    def other_university():
        k = rng.randrange(1000)
        degree_universities.add(k)
        return "u%d" % k

    def contact(person, kind, index, dept, telephone=True):
        add("name", person, Text("%s%d" % (kind, index)))
        add("emailAddress", person, Text("%s%d@%s.edu" % (kind, index, dept)))
        if telephone:
            add("telephone", person, Text("xxx-xxx-%04d" % rng.randrange(10000)))

    for u in range(universities):
        univ = "u%d" % u
        add("university", univ)
        degree_universities.discard(u)
        for d in range(rng.randint(15, 25)):
            dept = "%s_d%d" % (univ, d)
            add("department", dept)
            add("directSubOrganizationOf", dept, univ)
            groups = []
            for g in range(rng.randint(10, 20)):
                group = "%s_rg%d" % (dept, g)
                groups.append(group)
                add("researchGroup", group)
                add("directSubOrganizationOf", group, dept)
                project = "%s_rp%d" % (dept, g)
                add("research", project)
                add("researchProject", group, project)

            faculty, professors = [], []
            ranks = [("fullProfessor", "fp", rng.randint(7, 10), (15, 20)),
                     ("associateProfessor", "ap", rng.randint(10, 14), (10, 18)),
                     ("assistantProfessor", "sp", rng.randint(8, 11), (5, 10)),
                     ("lecturer", "lc", rng.randint(5, 7), (0, 5))]
            courses, grad_courses = [], []
            for rank, short, count, pubs in ranks:
                for i in range(count):
                    person = "%s_%s%d" % (dept, short, i)
                    faculty.append((person, rank, pubs))
                    if rank != "lecturer":
                        professors.append(person)
                    add(rank, person)
                    add("worksFor", person, dept)
                    contact(person, rank, i, dept)
                    add("researchInterest", person, "research%d" % rng.randrange(30))
                    add("undergraduateDegreeFrom", person, other_university())
                    add("mastersDegreeFrom", person, other_university())
                    add("doctoralDegreeFrom", person, other_university())
                    for _ in range(rng.randint(1, 2)):
                        course = "%s_c%d" % (dept, len(courses))
                        courses.append(course)
                        add("course", course)
                        add("teacherOf", person, course)
                    if rank != "lecturer":
                        for _ in range(rng.randint(1, 2)):
                            course = "%s_gc%d" % (dept, len(grad_courses))
                            grad_courses.append(course)
                            add("graduateCourse", course)
                            add("teacherOf", person, course)
            add("headOf", "%s_fp0" % dept, dept)

            undergraduates = len(faculty) * rng.randint(8, 14)
            for i in range(undergraduates):
                student = "%s_us%d" % (dept, i)
                add("undergraduateStudent", student)
                add("memberOf", student, dept)
                contact(student, "UndergraduateStudent", i, dept, False)
                for course in rng.sample(courses, rng.randint(2, 4)):
                    add("takesCourse", student, course)
                if rng.randrange(5) == 0:
                    add("advisor", student, rng.choice(professors))
            graduates = []
            for i in range(len(faculty) * rng.randint(3, 4)):
                student = "%s_gs%d" % (dept, i)
                graduates.append(student)
                add("graduateStudent", student)
                add("memberOf", student, dept)
                contact(student, "GraduateStudent", i, dept, False)
                add("undergraduateDegreeFrom", student, other_university())
                add("advisor", student, rng.choice(professors))
                for course in rng.sample(grad_courses, rng.randint(1, 3)):
                    add("takesCourse", student, course)
            rng.shuffle(graduates)
            tas = len(graduates) * rng.randint(20, 25) // 100
            ras = len(graduates) * rng.randint(25, 33) // 100
            for student in graduates[:tas]:
                add("teachingAssistantOf", student, rng.choice(courses))
            for student in graduates[tas:tas + ras]:
                add("researchAssistant", student)
                add("worksFor", student, rng.choice(groups))

            publication = 0
            for person, rank, (low, high) in faculty:
                for _ in range(rng.randint(low, high)):
                    pub = "%s_pub%d" % (dept, publication)
                    publication += 1
                    add(rng.choice(pub_kinds), pub)
                    add("publicationAuthor", pub, person)
                    for coauthor in rng.sample(graduates, rng.choice((0, 0, 1, 2))):
                        add("publicationAuthor", pub, coauthor)
    for k in sorted(degree_universities):
        add("university", "u%d" % k)
    return facts


# ---------------------------------------------------------------------------------------------
# The rules: (head, body), each goal a tuple (label, arguments...); capitalised arguments are
# variables. `neq` is the test that two terms differ.

def r(head, *body):
    return (head, list(body))


RULES = [
    # classes
    r(("person", "X"), ("employee", "X")),
    r(("person", "X"), ("student", "X")),
    r(("person", "X"), ("graduateStudent", "X")),
    r(("person", "X"), ("teachingAssistant", "X")),
    r(("employee", "X"), ("faculty", "X")),
    r(("employee", "X"), ("worksFor", "X", "Y"), ("organization", "Y")),
    r(("faculty", "X"), ("professor", "X")),
    r(("faculty", "X"), ("lecturer", "X")),
    r(("professor", "X"), ("fullProfessor", "X")),
    r(("professor", "X"), ("associateProfessor", "X")),
    r(("professor", "X"), ("assistantProfessor", "X")),
    r(("professor", "X"), ("chair", "X")),
    r(("chair", "X"), ("headOf", "X", "Y"), ("department", "Y")),
    r(("student", "X"), ("undergraduateStudent", "X")),
    r(("student", "X"), ("takesCourse", "X", "Y"), ("course", "Y")),
    r(("student", "X"), ("researchAssistant", "X")),
    r(("teachingAssistant", "X"), ("teachingAssistantOf", "X", "Y"), ("course", "Y")),
    r(("course", "X"), ("graduateCourse", "X")),
    r(("organization", "X"), ("university", "X")),
    r(("organization", "X"), ("department", "X")),
    r(("organization", "X"), ("researchGroup", "X")),
    r(("article", "X"), ("journalArticle", "X")),
    r(("article", "X"), ("conferencePaper", "X")),
    r(("article", "X"), ("technicalReport", "X")),
    r(("publication", "X"), ("article", "X")),
    r(("publication", "X"), ("book", "X")),
    r(("publication", "X"), ("manual", "X")),
    r(("publication", "X"), ("software", "X")),
    r(("publication", "X"), ("specification", "X")),
    r(("publication", "X"), ("unofficialPublication", "X")),
    r(("work", "X"), ("course", "X")),
    r(("work", "X"), ("research", "X")),
    # properties
    r(("worksFor", "X", "Y"), ("headOf", "X", "Y")),
    r(("memberOf", "X", "Y"), ("worksFor", "X", "Y")),
    r(("member", "Y", "X"), ("memberOf", "X", "Y")),
    r(("degreeFrom", "X", "Y"), ("undergraduateDegreeFrom", "X", "Y")),
    r(("degreeFrom", "X", "Y"), ("mastersDegreeFrom", "X", "Y")),
    r(("degreeFrom", "X", "Y"), ("doctoralDegreeFrom", "X", "Y")),
    r(("hasAlumnus", "Y", "X"), ("degreeFrom", "X", "Y")),
    r(("authorOf", "X", "P"), ("publicationAuthor", "P", "X")),
    r(("subOrganizationOf", "X", "Y"), ("directSubOrganizationOf", "X", "Y")),
    # transitive: right-recursive (quor, plain Prolog); tabled Prolog takes the left-recursive
    # form below instead
    r(("subOrganizationOf", "X", "Z"), ("directSubOrganizationOf", "X", "Y"), ("subOrganizationOf", "Y", "Z")),
    # relations users derive
    r(("colleague", "X", "Y"), ("worksFor", "X", "D"), ("department", "D"), ("worksFor", "Y", "D"), ("neq", "X", "Y")),
    r(("coauthor", "X", "Y"), ("publicationAuthor", "P", "X"), ("publicationAuthor", "P", "Y"), ("neq", "X", "Y")),
    r(("taughtBy", "S", "F"), ("takesCourse", "S", "C"), ("teacherOf", "F", "C")),
    r(("offers", "D", "C"), ("teacherOf", "F", "C"), ("worksFor", "F", "D"), ("department", "D")),
    r(("studiesAt", "X", "U"), ("memberOf", "X", "D"), ("student", "X"), ("subOrganizationOf", "D", "U"), ("university", "U")),
    r(("alumnusEmployee", "X", "U"), ("worksFor", "X", "D"), ("subOrganizationOf", "D", "U"), ("degreeFrom", "X", "U")),
]

# The left-recursive transitive rule tabled Prolog takes in place of the right-recursive one.
TABLED_TRANSITIVE = r(("subOrganizationOf", "X", "Z"), ("subOrganizationOf", "X", "Y"), ("directSubOrganizationOf", "Y", "Z"))


# The questions, asked in this order in one session: the benchmark's fourteen queries (their
# constants taken from department 0 of university 0) and questions of classes and properties.
# The goals are solved left to right in both programs, in the order written.
QUESTIONS = [
    ("lubm1 grad students taking gc0", [("takesCourse", "X", "u0_d0_gc0"), ("graduateStudent", "X")]),
    ("lubm2 grad students of their first university",
     [("graduateStudent", "X"), ("undergraduateDegreeFrom", "X", "Y"), ("university", "Y"),
      ("memberOf", "X", "Z"), ("department", "Z"), ("subOrganizationOf", "Z", "Y")]),
    ("lubm3 publications of sp0", [("publicationAuthor", "X", "u0_d0_sp0"), ("publication", "X")]),
    ("lubm4 professors of d0 with contacts",
     [("worksFor", "X", "u0_d0"), ("professor", "X"), ("name", "X", "N"), ("emailAddress", "X", "E"),
      ("telephone", "X", "T")]),
    ("lubm5 persons member of d0", [("memberOf", "X", "u0_d0"), ("person", "X")]),
    ("lubm6 students", [("student", "X")]),
    ("lubm7 students of ap0's courses",
     [("teacherOf", "u0_d0_ap0", "Y"), ("course", "Y"), ("takesCourse", "X", "Y"), ("student", "X")]),
    ("lubm8 students of u0 with email",
     [("subOrganizationOf", "Y", "u0"), ("department", "Y"), ("memberOf", "X", "Y"), ("student", "X"),
      ("emailAddress", "X", "E")]),
    ("lubm9 students taught by their advisor",
     [("advisor", "X", "Y"), ("faculty", "Y"), ("teacherOf", "Y", "Z"), ("course", "Z"), ("takesCourse", "X", "Z"),
      ("student", "X")]),
    ("lubm10 students taking gc0", [("takesCourse", "X", "u0_d0_gc0"), ("student", "X")]),
    ("lubm11 research groups of u0", [("subOrganizationOf", "X", "u0"), ("researchGroup", "X")]),
    ("lubm12 chairs of u0's departments",
     [("subOrganizationOf", "Y", "u0"), ("department", "Y"), ("worksFor", "X", "Y"), ("chair", "X")]),
    ("lubm13 alumni of u0", [("hasAlumnus", "u0", "X"), ("person", "X")]),
    ("lubm14 undergraduates", [("undergraduateStudent", "X")]),
    ("class Person", [("person", "X")]),
    ("class Employee", [("employee", "X")]),
    ("class Faculty", [("faculty", "X")]),
    ("class Organization", [("organization", "X")]),
    ("class Publication", [("publication", "X")]),
    ("class Work", [("work", "X")]),
    ("property memberOf", [("memberOf", "X", "Y")]),
    ("property hasAlumnus", [("hasAlumnus", "X", "Y")]),
    ("property subOrganizationOf", [("subOrganizationOf", "X", "Y")]),
    ("property colleague", [("colleague", "X", "Y")]),
]


def is_var(term):
    return isinstance(term, str) and not isinstance(term, Text) and term[:1].isupper()


def variables(goals):
    """The question's variables in the order they first appear (the order of its answers' terms)."""
    seen = []
    for goal in goals:
        for term in goal[1:]:
            if is_var(term) and term not in seen:
                seen.append(term)
    return seen


def derived_labels():
    return sorted({head[0] for head, _ in RULES})


# ---------------------------------------------------------------------------------------------
# quor

def quor_term(term):
    if is_var(term):
        return ":" + term.lower()
    if isinstance(term, Text):
        return '"%s"' % term
    return term


def quor_goal(goal):
    args = ", ".join(quor_term(t) for t in goal[1:])
    if goal[0] == "neq":
        return "neq(%s)" % args
    return "#%s(%s)" % (goal[0], args)


def quor_question(goals):
    return ", ".join(quor_goal(g) for g in goals)


def write_quor(path, facts):
    """The knowledge file: a block of facts a label (indexed on each position), then a block of
    rules a derived label. A label with both (course, publication, memberOf, worksFor) has a block
    of each: the fact holder and the solver both provide it, and a question gets the answers of
    both."""
    with open(path, "w") as f:
        for label in sorted(facts):
            rows = facts[label]
            arity = len(rows[0])
            index = "0" if arity == 1 else "[%s]" % ", ".join(str(i) for i in range(arity))
            f.write("%s {index = %s} {\n" % (label, index))
            f.write("".join("    (%s);\n" % ", ".join(quor_term(t) for t in row) for row in rows))
            f.write("}\n\n")
        by_label = {}
        for head, body in RULES:
            by_label.setdefault(head[0], []).append((head, body))
        for label in sorted(by_label):
            f.write("%s {\n" % label)
            for head, body in by_label[label]:
                f.write("    (%s) :- %s;\n" % (", ".join(quor_term(t) for t in head[1:]),
                                                ", ".join(quor_goal(g) for g in body)))
            f.write("}\n\n")


# ---------------------------------------------------------------------------------------------
# SWI-Prolog

def prolog_term(term):
    if isinstance(term, Text):
        return '"%s"' % term
    return term


def prolog_goal(goal):
    if goal[0] == "neq":
        return "%s \\== %s" % (prolog_term(goal[1]), prolog_term(goal[2]))
    return "%s(%s)" % (goal[0], ", ".join(prolog_term(t) for t in goal[1:]))


def prolog_question(goals):
    return ", ".join(prolog_goal(g) for g in goals)


def write_prolog(path, facts, tabled):
    derived = derived_labels()
    rules = RULES
    with open(path, "w") as f:
        f.write(":- style_check(-discontiguous).\n")
        if tabled:
            arity = {head[0]: len(head) - 1 for head, _ in RULES}
            f.write(":- table %s.\n" % ", ".join("%s/%d" % (label, arity[label]) for label in derived))
            rules = [TABLED_TRANSITIVE if rule[0][0] == "subOrganizationOf" and len(rule[1]) == 2 else rule
                     for rule in RULES]
        for label in sorted(facts):
            f.write("".join("%s(%s).\n" % (label, ", ".join(prolog_term(t) for t in row)) for row in facts[label]))
        for head, body in rules:
            f.write("%s :- %s.\n" % (prolog_goal(head), ", ".join(prolog_goal(g) for g in body)))
