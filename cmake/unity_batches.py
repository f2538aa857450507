#!/usr/bin/env python3
"""Groups a library's sources into unity batches that cannot change what
any of them means.

A unity batch compiles several sources as one translation unit, so the
file-local names of one source (its anonymous namespaces, its `static`
functions and variables, its namespace-scope aliases and using-declarations)
become visible to the sources after it. Two helpers of the same name are then
either a redefinition, which fails loudly, or two overloads, and a call may
silently pick the other file's one; a name of an outer namespace may be
hidden by a neighbour's local one. So two sources share a batch only when
neither mentions a name the other declares file-locally. A source with a
file-scope using-directive, an `#undef` of a macro it did not define, or a
macro it leaves defined changes the lookup or the text of everything after
it and is never batched; a macro it defines after its last `#include` and
removes again in the same conditional group is its own file-local name (see
`Macros`). The names in a macro's body and in a condition count as
mentioned: the body expands in the file, and a condition may test a macro
of a neighbour's header.

The scan is lexical and errs on the side of keeping files apart: a name
counts as mentioned wherever it appears as an identifier, except as a member
after `.` or `->`, and except where a class body declares a member of that
name (the declared name is not looked up). A function that a header
declares (rather than a file locally) counts only where the other side calls
it or names a template of it: elsewhere the name is the other side's own
variable or member. Nor does it count where each of its declarations has a
parameter without a default that takes a type the other side cannot have a
value of: an enumeration, or a class without constructors, defined in a
header the other side does not read and declared nowhere else. No
conversion leads to such a type from the other side's values (a class that
converts to it, or derives from it, needs its definition), so the function
is never viable there; a call with a braced argument, which could make one,
still counts. A type is met where the other side names a type of the same
name without a qualifier: of two different types of one name, the batch
would see both, and the lookup would be ambiguous.

  unity_batches.py --size N [--root DIR]... [--cache FILE] [--why] SOURCE...

prints one line per source, `<batch> <source>`, where the batch `-` means
"compile it alone". The grouping is a pure function of the sources' text
and their order (a few first-fit passes, the one of fewest units kept), so
every clone makes the same batches
and the compiler cache serves them all. `--why` prints instead, for each
lone source, the rule and the names that keep it out of every batch and
apart from each other source: what to rename to let it join.
"""
import argparse
import hashlib
import os
import pickle
import re
import sys

KEYWORDS = {
    "alignas", "alignof", "auto", "bool", "break", "case", "catch", "char", "class", "const",
    "consteval", "constexpr", "constinit", "continue", "decltype", "default", "delete", "do",
    "double", "else", "enum", "explicit", "export", "extern", "false", "final", "float", "for",
    "friend", "if", "inline", "int", "long", "mutable", "namespace", "new", "noexcept", "nullptr",
    "operator", "override", "private", "protected", "public", "requires", "return", "short",
    "signed", "sizeof", "static", "static_assert", "struct", "switch", "template", "this",
    "thread_local", "throw", "true", "try", "typedef", "typeid", "typename", "union", "unsigned",
    "using", "virtual", "void", "volatile", "while", "concept", "co_await", "co_return",
    "co_yield", "char8_t", "char16_t", "char32_t", "wchar_t",
}

# Placements tried: the sources' order, then each time the sources left alone
# by the last pass first.
PASSES = 4

# Keywords after which a name followed by `(` is called, not declared.
EXPRESSION_KEYWORDS = {"return", "throw", "new", "delete", "sizeof", "alignof", "alignas", "decltype",
                       "noexcept", "case", "co_await", "co_return", "co_yield", "typeid", "requires",
                       "static_assert", "explicit", "operator", "using", "typedef", "friend", "and",
                       "or", "not"}

# The test framework's definitions. Each expands to a class named after both
# of its arguments and to that class's registration; a neighbour cannot name
# them, and two of the same name are a redefinition, which fails loudly. Read
# as declarations, they would make every test file declare `TEST` locally and
# keep all of them apart.
TEST_DEFINITIONS = {"TEST", "TEST_F", "TEST_P", "TYPED_TEST", "TYPED_TEST_P",
                    "INSTANTIATE_TEST_SUITE_P", "INSTANTIATE_TYPED_TEST_SUITE_P"}

TOKEN = re.compile(
    r"""
    (?P<ws>\s+)
  | (?P<comment>//[^\n]*|/\*.*?\*/)
  | (?P<raw>R"(?P<delim>[^(\s]*)\(.*?\)(?P=delim)")
  | (?P<string>"(?:\\.|[^"\\\n])*")
  | (?P<char>'(?:\\.|[^'\\\n])*')
  | (?P<pp>^[ \t]*\#(?:\\\n|[^\n])*)
  | (?P<ident>[A-Za-z_]\w*)
  | (?P<number>\.?\d(?:[\w.']|[eEpP][+-])*)
  | (?P<punct>::|->|\.\.\.|.)
    """,
    re.VERBOSE | re.DOTALL | re.MULTILINE,
)


def tokens(text):
    for match in TOKEN.finditer(text):
        kind = match.lastgroup
        if kind in ("ws", "comment"):
            continue
        if kind == "delim":
            kind = "raw"
        yield kind, match.group(0)


class Macros:
    """The macros a source defines, followed through its conditional groups.

    A macro the source defines and removes again with `#undef` in the same
    conditional group, with no `#include` between, is seen only by the text
    between the two lines, which is the source's own: the headers were all
    read before it or after it was gone, and no other member of a batch
    reads that text. Such a macro is a file-local name of the source, and a
    neighbour that names it (even in a condition) stays apart. Any other
    macro definition (left defined, removed in another group, or with a
    header read under it), and any `#undef` of a macro the source did not
    define, changes what follows and keeps the source alone.
    """

    def __init__(self):
        # The open conditional groups, each one number per `#if`/`#elif`/
        # `#else` line, so a group path is equal only inside one branch.
        self.groups = []
        self.counter = 0
        self.open = {}
        self.scoped = set()
        self.included_under = False

    def condition(self, directive):
        if directive in ("if", "ifdef", "ifndef"):
            self.counter += 1
            self.groups.append(self.counter)
        elif directive in ("elif", "elifdef", "elifndef", "else") and self.groups:
            self.counter += 1
            self.groups[-1] = self.counter
        elif directive == "endif" and self.groups:
            self.groups.pop()
        return None

    def define(self, name):
        if name in self.open:
            return f"#define {name} twice"
        self.open[name] = tuple(self.groups)
        return None

    def undef(self, name):
        if name not in self.open:
            # A header's macro removed: what follows would miss it.
            return f"#undef {name}"
        if self.open.pop(name) != tuple(self.groups):
            return f"#define {name} removed in another conditional group"
        self.scoped.add(name)
        return None

    def include(self, header):
        if self.open and not self.included_under:
            self.included_under = True
            return f"#include {header} under #define {', '.join(sorted(self.open))}"
        return None


class Scan:
    """What one source declares file-locally and which identifiers it uses."""

    def __init__(self, text):
        self.local = set()
        # Macros a header defines and leaves defined.
        defined = set(re.findall(r"^[ \t]*#[ \t]*define[ \t]+(\w+)", text, re.MULTILINE))
        undefined = set(re.findall(r"^[ \t]*#[ \t]*undef[ \t]+(\w+)", text, re.MULTILINE))
        # The functions, variables and macros declared at namespace scope
        # (a function may become a better overload and a constant may hide
        # another of the same type). Types are kept in `type_names`: of two
        # types of one name, a batch would not compile (below).
        self.declared = defined - undefined
        # The subset of `declared` that are functions: another file meets
        # one of them only where it calls a name (or names a template of
        # it), since an overload set elsewhere is either picked by the call
        # or ambiguous, which fails loudly.
        self.functions = set()
        # Per function, for each declaration, the type names of the
        # parameters a call must give (None where one is not a plain type
        # name or a reference to one).
        self.params = {}
        # Types defined at namespace scope, each with whether it declares a
        # constructor, and the names forward-declared without a body.
        self.types = {}
        self.forward = set()
        # Every type name defined at namespace scope: classes and
        # enumerations with their bodies, aliases, and the first argument of
        # a macro invoked there (a macro that writes a struct named by it).
        self.type_names = set()
        self.mentioned = set()
        # The identifiers named without a qualifier in front.
        self.unqualified = set()
        self.called = set()
        self.braced = set()
        self.includes = re.findall(r'^[ \t]*#[ \t]*include[ \t]*"([^"]+)"', text, re.MULTILINE)
        # Why the source is never batched: each `#define NAME` and
        # `using namespace N` at file scope.
        self.alone_because = []
        self._scan(list(tokens(text)))

    @property
    def alone(self):
        return bool(self.alone_because)

    def _scan(self, toks):
        # Each open brace is "ns" (a named namespace), "anon" (an anonymous
        # one), "enum" (an unscoped enumeration, whose enumerators leak into
        # the enclosing scope) or "other" (a class, a function, an
        # initialiser).
        braces = []
        # The namespace-scope classes being read, with their brace depth.
        classes = []
        parens = angle = 0
        last_ident = None
        statement = []
        macros = Macros()
        # Directly in the body of a namespace-scope class: its name, the
        # parentheses and template brackets open in the member being read,
        # and whether that member has reached its initialiser (`=`), where
        # names are uses again.
        bodies = []
        member_parens, member_angle, member_init = 0, 0, False
        # The names a class outside the anonymous namespaces names in its
        # head or directly in its body: its bases and its members' types.
        held = set()
        # How many open braces are not namespaces' (so 0 at namespace
        # scope), and how many are anonymous namespaces'.
        nested = anons = 0
        for i, (kind, text) in enumerate(toks):
            prev = toks[i - 1][1] if i else ""
            if kind == "pp":
                self._directive(text, macros)
                continue
            at_member = nested == 1 and braces[-1] == "class"
            if kind == "ident" and not (at_member and member_parens == 0 and member_angle == 0 and not member_init
                                        and self._member_declarator(toks, i, bodies[-1])):
                self._mention(toks, i)
            if kind == "ident" and at_member and not anons:
                held.add(text)
            if at_member:
                if text == "(":
                    member_parens += 1
                elif text == ")":
                    member_parens -= 1
                elif member_parens or member_init or prev == "operator":
                    pass
                elif text == "<":
                    member_angle += 1
                elif text == ">":
                    member_angle = max(0, member_angle - 1)
                elif text == "=":
                    member_init = True
                if text == ";":
                    member_parens, member_angle, member_init = 0, 0, False
            at_namespace = nested == 0
            in_anon = anons > 0
            if text in ("{", "}"):
                member_parens, member_angle, member_init = 0, 0, False
            if text == "{":
                opener = self._opener(statement)
                body = self._class_body(statement) if at_namespace and parens == 0 else None
                if body is not None:
                    bodies.append(body)
                    opener = "class"
                    if not in_anon:
                        held.update(t for k, t in statement if k == "ident")
                braces.append(opener if at_namespace and parens == 0 else "other")
                nested += braces[-1] not in ("ns", "anon")
                anons += braces[-1] == "anon"
                if at_namespace and parens == 0 and opener not in ("ns", "anon"):
                    self._declare(statement, in_anon, last_ident)
                    self._note_type_names(statement)
                    defined = self._class_head(statement)
                    if defined:
                        self.types.setdefault(defined, False)
                        self.type_names.add(defined)
                        classes.append((defined, len(braces)))
                statement, last_ident = [], None
                continue
            if text == "}":
                if braces:
                    closed = braces.pop()
                    nested -= closed not in ("ns", "anon")
                    anons -= closed == "anon"
                    if closed == "class":
                        bodies.pop()
                if classes and len(braces) < classes[-1][1]:
                    classes.pop()
                statement, last_ident = [], None
                continue
            if (classes and len(braces) == classes[-1][1] and text == classes[-1][0]
                    and prev != "~" and i + 1 < len(toks) and toks[i + 1][1] == "("):
                self.types[text] = True
            if braces and braces[-1] == "enum" and all(b in ("ns", "anon", "enum") for b in braces[:-1]):
                # An unscoped enumerator at file scope: local when the enum is.
                if kind == "ident" and prev in ("{", ",") and "anon" in braces:
                    self.local.add(text)
                continue
            if not at_namespace:
                continue
            if text == "(":
                parens += 1
            elif text == ")":
                parens -= 1
            if parens:
                statement.append((kind, text))
                continue
            if text == ";":
                self._declare(statement, in_anon, last_ident)
                self._note_type_names(statement)
                words = [t for k, t in statement if k == "ident"]
                if words[:1] in (["struct"], ["class"], ["union"], ["enum"]):
                    # A declaration without a body: `struct Name;`,
                    # `enum class Name : int;`.
                    self.forward.add(words[-1] if ":" not in [t for _, t in statement] else
                                     [t for k, t in statement if k == "ident" and t not in
                                      ("enum", "class", "struct")][0])
                statement, last_ident = [], None
                continue
            statement.append((kind, text))
        for name in macros.open:
            self.alone_because.append(f"#define {name}")
        self.local |= macros.scoped
        # GCC warns (-Wsubobject-linkage) where a class of a file other than
        # the unit's main one has a base or a member of a type of an
        # anonymous namespace: in a batch, every member is such a file.
        for name in sorted(held & self.local & self.type_names):
            self.alone_because.append(f"a class outside the anonymous namespace holds its type {name}")

    @staticmethod
    def _class_body(statement):
        """The name of the class (or class template) a namespace-scope
        statement opens the body of ("" when it has none), or None when the
        body is not a class's."""
        texts = [t for _, t in statement]
        if texts[:2] == ["template", "<"]:
            depth = 0
            for at, text in enumerate(texts[1:], 1):
                depth += {"<": 1, ">": -1, ">>": -2}.get(text, 0)
                if depth <= 0:
                    texts = texts[at + 1:]
                    break
        if not texts or texts[0] not in ("struct", "class", "union") or "(" in texts or "=" in texts:
            return None
        names = [t for t in texts[1:] if re.match(r"[A-Za-z_]\w*$", t) and t not in KEYWORDS]
        return names[0] if names else ""

    @staticmethod
    def _member_declarator(toks, i, class_name):
        """Whether the identifier at `toks[i]`, directly in a class body and
        outside brackets and initialisers, names the member being declared
        (`bool engaged(...)`, `Bytes digest;`, `int size = 0;`): a declared
        name is not looked up, so a neighbour's name cannot change it. A
        constructor's name is its class's and still counts."""
        text = toks[i][1]
        if text == class_name or i + 1 >= len(toks) or not i:
            return False
        if toks[i + 1][1] not in ("(", ";", "=", "{", "[", ":", ","):
            return False
        prev_kind, prev = toks[i - 1]
        if prev_kind == "ident":
            # After a class key the name is looked up (`friend struct Key;`).
            return prev not in EXPRESSION_KEYWORDS and prev not in ("struct", "class", "union", "enum")
        return prev in (">", "&", "&&", "*")

    def _mention(self, toks, i):
        """Records the identifier at `toks[i]` as named by this file."""
        kind, text = toks[i]
        prev = toks[i - 1][1] if i else ""
        if prev in (".", "->"):
            return
        self.mentioned.add(text)
        if prev not in ("::", "struct", "class", "union", "enum"):
            self.unqualified.add(text)
        following = toks[i + 1][1] if i + 1 < len(toks) else ""
        if following in ("(", "<", "{"):
            self.called.add(text)
        if following == "(" and self._braced_argument(toks, i + 1):
            self.braced.add(text)

    @staticmethod
    def _braced_argument(toks, at):
        """Whether the argument list opening at `toks[at]` holds a brace,
        which may make a value of any class or enumeration for any
        parameter (a lambda's body counts too: it errs on the safe side)."""
        depth = 0
        for _, text in toks[at:]:
            if text == "(":
                depth += 1
            elif text == ")":
                depth -= 1
                if depth == 0:
                    return False
            elif text in ("{", ";"):
                return text == "{"
        return False

    def _directive(self, text, macros):
        """Reads one preprocessor line. The names a macro's body or a
        condition uses are mentioned here: a body expands in this file, and
        a condition tests a macro that a neighbour's header may define."""
        match = re.match(r"\s*#\s*(\w*)(.*)", text, re.DOTALL)
        directive, rest = match.group(1), match.group(2)
        if directive in ("if", "ifdef", "ifndef", "elif", "elifdef", "elifndef", "define", "undef"):
            body = [t for t in tokens(rest) if not (t == ("ident", "defined"))]
            for at, (kind, _) in enumerate(body):
                if kind == "ident":
                    self._mention(body, at)
        name = rest.split("(", 1)[0].split()[0] if rest.split() else ""
        if directive == "define":
            reason = macros.define(name)
        elif directive == "undef":
            reason = macros.undef(name)
        elif directive == "include":
            reason = macros.include(rest.strip())
        else:
            reason = macros.condition(directive)
        if reason:
            self.alone_because.append(reason)

    @staticmethod
    def _opener(statement):
        words = [t for k, t in statement if k == "ident"]
        if words[:1] == ["namespace"] or words[:2] == ["inline", "namespace"]:
            return "anon" if words[-1] == "namespace" else "ns"
        if "enum" in words and not ("class" in words or "struct" in words):
            return "enum"
        return "other"

    def _declare(self, statement, in_anon, _last):
        """Records the name a namespace-scope statement declares, when that
        name is visible only in this file, or changes lookup after it."""
        words = [t for k, t in statement if k == "ident"]
        if not words or words[0] in TEST_DEFINITIONS:
            return
        if words[0] == "using" and len(words) > 1 and words[1] == "namespace":
            self.alone_because.append("using namespace " + "::".join(words[2:]))
            return
        file_local = in_anon or "static" in words[:3]
        if words[0] in ("using", "namespace"):
            # An alias, a using-declaration or a namespace alias changes what
            # later names find, in any namespace.
            file_local = True
        texts = [t for _, t in statement]
        if words[0] == "using" and "=" not in texts:
            name = words[-1]
        else:
            name = self._declared_name(statement)
        if not name:
            return
        if words[0] in ("using", "namespace") and words[-1] == name and len(words) > 2:
            # `using a::b::Name;` or `using Name = a::Name;` re-export an
            # entity under its own name: a neighbour naming the same entity
            # finds the same thing.
            return
        is_type = words[0] in ("using", "namespace") or any(
            w in ("struct", "class", "union", "enum", "typedef") for w in words[: words.index(name)])
        if not is_type:
            self.declared.add(name)
            if self._is_function(statement, name):
                self.functions.add(name)
                self.params.setdefault(name, set()).add(self._params(statement, name))
        if file_local:
            self.local.add(name)

    def _note_type_names(self, statement):
        texts = [t for _, t in statement]
        if texts[:1] == ["using"] and len(texts) > 2 and texts[2] == "=":
            self.type_names.add(texts[1])
        elif texts[:1] == ["typedef"] and len(texts) > 2:
            self.type_names.add(texts[-1])
        depth = 0
        for at, text in enumerate(texts):
            if text == "(":
                depth += 1
            elif text == ")":
                depth -= 1
            elif (depth == 0 and re.match(r"[A-Z][A-Z0-9_]*$", text) and text not in TEST_DEFINITIONS
                  and at + 2 < len(texts)
                  and texts[at + 1] == "(" and re.match(r"[A-Za-z_]\w*$", texts[at + 2])):
                self.type_names.add(texts[at + 2])

    @staticmethod
    def _class_head(statement):
        """The name of the class, union or enumeration a statement opens the
        body of, when it is not a template."""
        texts = [t for _, t in statement]
        if not texts or texts[0] == "template" or "(" in texts or "operator" in texts:
            return None
        for at, text in enumerate(texts):
            if text in ("struct", "class", "union", "enum"):
                rest = texts[at + 1:]
                if text == "enum" and rest[:1] in (["class"], ["struct"]):
                    rest = rest[1:]
                while rest[:1] == ["["]:
                    rest = rest[rest.index("]") + 2:] if "]" in rest else []
                if rest and re.match(r"[A-Za-z_]\w*$", rest[0]) and rest[0] not in KEYWORDS:
                    if len(rest) == 1 or rest[1] in (":", "final"):
                        return rest[0]
                return None
        return None

    @staticmethod
    def _params(statement, name):
        """The type names of a function declaration's parameters that a call
        must give an argument for (those without a default), each where it
        is a plain (possibly qualified, const or reference) type name."""
        texts = [t for _, t in statement]
        at = len(texts) - 1 - texts[::-1].index(name)
        depth, params, param = 0, [], []
        for text in texts[at + 2:]:
            if text in ("(", "<", "[", "{"):
                depth += 1
            elif text in (")", ">", "]", "}"):
                if depth == 0:
                    break
                depth -= 1
            elif text == "," and depth == 0:
                params.append(param)
                param = []
                continue
            param.append(text)
        params.append(param)
        return tuple(Scan._param_type(param) for param in params if "=" not in param)

    @staticmethod
    def _param_type(param):
        if any(t in ("*", "<", "(", "[", "...", "auto", "decltype") for t in param):
            return None
        idents = [t for t in param if re.match(r"[A-Za-z_]\w*$", t) and t not in ("const", "volatile")]
        if len(idents) >= 2 and param[-1] == idents[-1] and (len(param) < 2 or param[-2] != "::"):
            idents = idents[:-1]
        if not idents or idents[-1] in KEYWORDS:
            return None
        return idents[-1]

    @staticmethod
    def _is_function(statement, name):
        """Whether the declarator named `name` is followed by its parameter
        list, so the statement declares a function rather than a variable."""
        texts = [t for _, t in statement]
        at = len(texts) - 1 - texts[::-1].index(name)
        return at + 1 < len(texts) and texts[at + 1] == "("

    @staticmethod
    def _declared_name(statement):
        """The last identifier before the declarator's first `(`, `=`, `{`,
        `[`, `:` or `,`, outside template argument lists."""
        depth = 0
        name = None
        previous = ""
        if any(text == "operator" for _, text in statement):
            # An operator is found through its operands' types; two files'
            # operators on one type are a redefinition, which fails loudly.
            return None
        for kind, text in statement:
            if text == "<" and previous not in ("operator",):
                depth += 1
            elif text == ">" and depth:
                depth -= 1
            elif text == ">>" and depth:
                depth = max(0, depth - 2)
            elif depth == 0 and text in ("(", "=", "{", "[", ":", ",") and name:
                return name
            elif depth == 0 and kind == "ident" and text not in KEYWORDS and previous != "::":
                name = text
            elif depth == 0 and text == "::":
                name = None
            previous = text
        return name


def _scanned(path, raw, digest):
    """`path`'s store entry: its digest and its scan, pickled."""
    scan = Scan(raw.decode("utf-8"))
    return path, (digest, pickle.dumps(scan.__dict__, pickle.HIGHEST_PROTOCOL))


class ScanStore:
    """The scans of one configure, kept in a file of the build tree between
    the script's runs (one per target) and keyed by each file's content, so
    that a header every layer reads is scanned once, not once per target.
    A scan depends only on the file's text and on this script, whose own
    digest therefore guards the whole file."""

    VERSION = hashlib.sha256(open(__file__, "rb").read()).hexdigest()

    def __init__(self, path=None):
        self.path = path
        self.entries = {}
        self.changed = False
        if path and os.path.isfile(path):
            try:
                with open(path, "rb") as stored:
                    data = pickle.load(stored)
                if isinstance(data, dict) and data.get("version") == self.VERSION:
                    self.entries = data["entries"]
            except (OSError, EOFError, pickle.UnpicklingError, KeyError, TypeError, ValueError):
                # A torn or foreign file is only a slower configure.
                self.entries = {}

    def scan(self, path):
        """A fresh scan of `path`, which its caller may change."""
        with open(path, "rb") as source:
            raw = source.read()
        digest = hashlib.sha256(raw).digest()
        entry = self.entries.get(path)
        if entry is None or entry[0] != digest:
            entry = _scanned(path, raw, digest)[1]
            self.entries[path] = entry
            self.changed = True
        scan = Scan.__new__(Scan)
        scan.__dict__ = pickle.loads(entry[1])
        return scan

    def prefill(self, roots):
        """Scans, on every core, each source and header under `roots` that
        the store lacks or holds an older text of: the first run of a fresh
        configure then pays for all targets' scans at once, in parallel,
        instead of one target after another."""
        stale = []
        for root in roots:
            for folder, _, names in os.walk(root):
                for name in names:
                    if not name.endswith((".cpp", ".hpp", ".h")):
                        continue
                    path = os.path.normpath(os.path.join(folder, name))
                    with open(path, "rb") as source:
                        raw = source.read()
                    digest = hashlib.sha256(raw).digest()
                    entry = self.entries.get(path)
                    if entry is None or entry[0] != digest:
                        stale.append((path, raw, digest))
        if not stale:
            return
        cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)
        if len(stale) < 64 or cores < 2:
            done = [_scanned(*item) for item in stale]
        else:
            import multiprocessing
            with multiprocessing.get_context("fork").Pool(min(cores, 8)) as pool:
                done = pool.starmap(_scanned, stale, chunksize=16)
        self.entries.update(done)
        self.changed = True

    def save(self):
        if not self.path or not self.changed:
            return
        partial = f"{self.path}.{os.getpid()}"
        with open(partial, "wb") as stored:
            pickle.dump({"version": self.VERSION, "entries": self.entries}, stored, pickle.HIGHEST_PROTOCOL)
        os.replace(partial, self.path)


class Headers:
    """The project's headers a source reads, through what they include."""

    def __init__(self, roots, store=None):
        self.roots = roots
        self.store = store or ScanStore()
        # The scans of the headers in this target's reach.
        self.cache = {}
        self.types = None
        self.forward = None

    def scan(self, path):
        if path not in self.cache:
            self.cache[path] = self.store.scan(path)
        return self.cache[path]

    def index_types(self, scans):
        """Records where each type is defined or declared: in every header
        read so far and in `scans`, the target's own sources. A header that
        none of them reads cannot bring a declaration into the target."""
        self.types, self.forward = {}, set()
        for path, scan in list(self.cache.items()) + list(scans.items()):
            self.forward |= scan.forward
            for type_name, has_constructor in scan.types.items():
                self.types.setdefault(type_name, []).append((path, has_constructor))

    def unreachable_type(self, name, other_side):
        """Whether no value of the type `name` can exist in a unit that reads
        only `other_side`: the type is an enumeration or a class without
        constructors, defined in one file of the target's reach, declared in
        no other, and that file is a header not among `other_side`."""
        home = self.home(name)
        return home is not None and home not in other_side

    def home(self, name):
        """The header that alone defines the type `name`, when the type is
        an enumeration or a class without constructors declared nowhere
        else; None otherwise."""
        places = self.types.get(name, [])
        if len(places) != 1 or name in self.forward:
            return None
        path, has_constructor = places[0]
        return path if not has_constructor and path in self.cache else None

    def closure(self, includes):
        seen, pending = set(), list(includes)
        while pending:
            path = self._find(pending.pop())
            if path is None or path in seen:
                continue
            seen.add(path)
            pending.extend(self.scan(path).includes)
        return seen

    def _find(self, include):
        for root in self.roots:
            candidate = os.path.join(root, include)
            if os.path.isfile(candidate):
                return os.path.normpath(candidate)
        return None


class Clash:
    """One reason two sides cannot share a batch: the rule, the side that
    brings the names (`here`, the source joining, or `there`, the batch),
    the names, and the headers only that side reads (for the header rules)."""

    def __init__(self, rule, owner, names, headers=()):
        self.rule, self.owner, self.names, self.headers = rule, owner, sorted(names), headers


class Batch:
    """What the members of one batch declare, read and mention together."""

    def __init__(self):
        self.members = []
        self.local = set()
        self.mentioned = set()
        self.called = set()
        self.unqualified = set()
        self.braced = set()
        self.type_names = set()
        self.headers = set()
        self.header_types = set()

    def admits(self, scan, headers, context):
        """Whether `scan` can join without any member, or it, finding a
        declaration it did not see when compiled alone: a neighbour's local
        name, or a name declared in a header only the other side reads."""
        return next(self.clashes(scan, headers, context), None) is None

    def clashes(self, scan, headers, context):
        """Each reason `scan` cannot join, cheapest first; lazily, so that
        `admits` stops at the first."""
        for owner, local, mentioned in (("here", scan.local, self.mentioned),
                                        ("there", self.local, scan.mentioned)):
            if local & mentioned:
                yield Clash("local", owner, local & mentioned)
        # Two different types of one name, one of them new to a side that
        # names it without a qualifier: that lookup may become ambiguous, and
        # the batch would not compile.
        only_here, only_there = headers - self.headers, self.headers - headers
        new_here = context.types_of(only_here) | scan.type_names
        met_there = new_here & (self.header_types | self.type_names) & self.unqualified
        if met_there:
            yield Clash("type", "here", met_there)
        new_there = context.types_of(only_there) | self.type_names
        met_here = new_there & (scan.header_types | scan.type_names) & scan.unqualified
        if met_here:
            yield Clash("type", "there", met_here)
        for owner, only, other_headers, other in (("here", only_here, self.headers, self),
                                                  ("there", only_there, headers, scan)):
            if not only:
                continue
            names, functions, unreachable = context.declared_by(only, other_headers)
            for rule, met in (("declared", (names - functions) & other.mentioned),
                              ("called", (functions - unreachable) & other.called),
                              ("braced", unreachable & other.braced)):
                if met:
                    yield Clash(rule, owner, met, only)

    def add(self, path, scan, headers):
        self.members.append(path)
        self.local |= scan.local
        self.mentioned |= scan.mentioned
        self.called |= scan.called
        self.unqualified |= scan.unqualified
        self.braced |= scan.braced
        self.type_names |= scan.type_names
        self.headers |= headers
        self.header_types |= scan.header_types


class Batching:
    """The sources of one target, scanned with the headers they read."""

    def __init__(self, paths, roots, store=None):
        self.index = Headers(roots, store)
        self.paths = list(paths)
        self.sources = {}
        for path in self.paths:
            scan = self.index.store.scan(path)
            headers = self.index.closure(scan.includes)
            for header in headers:
                read = self.index.scan(header)
                scan.mentioned |= read.mentioned
                scan.called |= read.called
                scan.braced |= read.braced
                scan.unqualified |= read.unqualified
            self.sources[path] = (scan, headers)
        self.index.index_types({path: scan for path, (scan, _) in self.sources.items()})
        self.homes = {}
        for scan, headers in self.sources.values():
            # The types the source meets in its headers.
            scan.header_types = self.types_of(headers)

    def types_of(self, headers):
        names = set()
        for header in headers:
            names |= self.index.scan(header).type_names
        return names

    def declared_by(self, headers, other_side):
        """What `headers` declare, and which of their functions the other
        side, reading `other_side`, cannot call (see the module's text)."""
        names, functions, params = set(), set(), {}
        for header in headers:
            scan = self.index.scan(header)
            names |= scan.declared
            functions |= scan.functions
            for function, declarations in self._homes(header).items():
                params.setdefault(function, set()).update(declarations)
        # A declaration is never viable there when one parameter it needs an
        # argument for takes a type the other side cannot hold: one whose
        # home header it does not read.
        unreachable = {f for f, declarations in params.items()
                       if all(homes and not homes <= other_side for homes in declarations)}
        return names, functions, unreachable

    def _homes(self, header):
        """Per function `header` declares, for each declaration, the home
        headers (see `Headers.home`) of its parameters' types."""
        if header not in self.homes:
            self.homes[header] = {
                function: {frozenset(h for h in map(self.index.home, filter(None, types)) if h is not None)
                           for types in declarations}
                for function, declarations in self.index.scan(header).params.items()}
        return self.homes[header]

    def group(self, size):
        """Each source's batch, or None for a source compiled alone; and the
        batches in the order they were opened. First fit in the sources'
        order leaves a few sources that clash with every batch that still
        had room; a pass that places those first often fits them all, so a
        few passes are tried and the one of fewest units is kept."""
        order, best = list(self.paths), None
        for _ in range(PASSES):
            assignment, groups = self._first_fit(order, size)
            lone = [p for p in order if assignment[p] is None or len(assignment[p].members) < 2]
            units = len(lone) + sum(1 for g in groups if len(g.members) > 1)
            if best is None or units < best[0]:
                best = (units, assignment, groups)
            if not lone:
                break
            order = lone + [p for p in order if p not in set(lone)]
        return best[1], best[2]

    def _first_fit(self, order, size):
        groups = []
        assignment = {}
        for path in order:
            scan, headers = self.sources[path]
            if scan.alone or size < 2:
                assignment[path] = None
                continue
            for group in groups:
                if len(group.members) < size and group.admits(scan, headers, self):
                    break
            else:
                group = Batch()
                groups.append(group)
            group.add(path, scan, headers)
            assignment[path] = group
        return {path: assignment[path] for path in self.paths}, groups

    def clashes(self, path, group):
        scan, headers = self.sources[path]
        return list(group.clashes(scan, headers, self))

    def pair(self, path, other):
        """The reasons `path` and `other` could not share a batch of two."""
        group = Batch()
        group.add(other, *self.sources[other])
        return self.clashes(path, group)

    def short(self, path):
        """A path from its include root, as the sources name it."""
        for root in self.index.roots:
            relative = os.path.relpath(path, root)
            if not relative.startswith(".."):
                return relative
        return path

    def origin(self, name, headers):
        """The headers among `headers` that declare `name`."""
        return sorted(h for h in headers if name in self.index.scan(h).declared)


def batches(paths, size, roots, store=None):
    assignment, groups = Batching(paths, roots, store).group(size)
    # A batch that ended up with one member is compiled as itself.
    result = {}
    for path, group in assignment.items():
        if group is None or len(group.members) < 2:
            result[path] = ""
        else:
            result[path] = f"b{groups.index(group)}"
    return result


RULE_TEXT = {
    "local": "file-local in {owner}, mentioned by {other}",
    "type": "a type of {owner}, named unqualified by {other}, which holds another of that name",
    "declared": "declared by {headers} (read only by {owner}), mentioned by {other}",
    "called": "a function of {headers} (read only by {owner}), called by {other}",
    "braced": "a function of {headers} (read only by {owner}), called with a braced argument by {other}",
}


def describe(batching, clash, here, there):
    """One line per name of `clash`, in words."""
    owner, other = (here, there) if clash.owner == "here" else (there, here)
    lines = []
    for name in clash.names:
        headers = ", ".join(batching.short(h) for h in batching.origin(name, clash.headers)) or "a header"
        lines.append(f"`{name}`: " + RULE_TEXT[clash.rule].format(owner=owner, other=other, headers=headers))
    return lines


def why(paths, size, roots, out, store=None):
    """Writes, for each source compiled alone, every reason it joined no
    batch: its own `#define`s and using-directives, or, for each batch and
    each other source of the target, the rule and the names that keep them
    apart. The names that block most sources come first."""
    batching = Batching(paths, roots, store)
    assignment, groups = batching.group(size)
    lone = [p for p, g in assignment.items() if g is None or len(g.members) < 2]
    for path in lone:
        scan, _ = batching.sources[path]
        if scan.alone:
            out.write(f"{path}: alone: {', '.join(scan.alone_because)}\n")
            continue
        out.write(f"{path}: lone\n")
        full = [f"b{n}" for n, g in enumerate(groups) if len(g.members) >= size]
        if full:
            out.write(f"  full batches: {' '.join(full)}\n")
        for number, group in enumerate(groups):
            if group is assignment[path] or not 1 < len(group.members) < size:
                continue
            for clash in batching.clashes(path, group):
                for line in describe(batching, clash, "this source", f"batch b{number}"):
                    out.write(f"  batch b{number}: {line}\n")
        blocked = {}
        others = [p for p in batching.paths if p != path and not batching.sources[p][0].alone]
        pairs = []
        for other in others:
            clashes = batching.pair(path, other)
            if not clashes:
                pairs.append(other)
            for clash in clashes:
                for line in describe(batching, clash, "this source", "the other"):
                    blocked.setdefault(line, []).append(other)
        out.write(f"  pairs with {len(pairs)} of {len(others)} other sources"
                  + (f" ({', '.join(batching.short(p) for p in pairs[:4])}{', …' if len(pairs) > 4 else ''})"
                     if pairs else "") + "\n")
        for line, where in sorted(blocked.items(), key=lambda item: (-len(item[1]), item[0])):
            shown = ", ".join(batching.short(p) for p in where[:3]) + (", …" if len(where) > 3 else "")
            count = f"{len(where)} source" + ("s" if len(where) > 1 else "")
            out.write(f"  {count}: {line} ({shown})\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, required=True)
    parser.add_argument("--root", action="append", default=[],
                        help="a directory the project's quoted includes are rooted at")
    parser.add_argument("--why", action="store_true",
                        help="instead of the batches, print why each lone source joined none")
    parser.add_argument("--cache", help="a file of the build tree that keeps the scans between runs")
    parser.add_argument("sources", nargs="*")
    args = parser.parse_args()
    store = ScanStore(args.cache)
    if args.cache:
        store.prefill(args.root)
    if args.why:
        why(args.sources, args.size, args.root, sys.stdout, store)
    else:
        for path, batch in batches(args.sources, args.size, args.root, store).items():
            print(f"{batch or '-'} {path}")
    store.save()
    return 0


if __name__ == "__main__":
    sys.exit(main())
