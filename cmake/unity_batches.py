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
file-scope using-directive or a macro definition changes the lookup or the
text of everything after it and is never batched.

The scan is lexical and errs on the side of keeping files apart: a name
counts as mentioned wherever it appears as an identifier, except as a member
after `.` or `->`. A function that a header declares (rather than a file
locally) counts only where the other side calls it or names a template of
it: elsewhere the name is the other side's own variable or member. Nor does
it count where its first parameter takes a type that the other side cannot
have a value of: an enumeration, or a class without constructors, defined in
a header the other side does not read and declared nowhere else. No
conversion leads to such a type from the other side's values (a class that
converts to it, or derives from it, needs its definition), so the function
is never viable there; a braced argument, which could make one, still
counts. A type is met where the other side names a type of the same name
without a qualifier: of two different types of one name, the batch would
see both, and the lookup would be ambiguous.

A header's declaration in a named namespace is reached only through that
namespace, so it counts only where the other side can reach it: where that
side names the namespace (code inside it, a qualifier, an alias or a
using-directive; an argument of a type of the namespace needs the type's
declaration, which names it too), or names a namespace a using-declaration
of the header brings it into. A header with a using-directive keeps all its
names in reach. A call qualified by `std::` never names the project's. A
type counts only where an unqualified lookup of its name searches the
namespace of the other one: from inside that namespace, from a member
defined as `a::B::f`, or under a using-directive.

  unity_batches.py --size N [--root DIR]... [--why] SOURCE...

prints one line per source, `<batch> <source>`, where the batch `-` means
"compile it alone". The grouping is a pure function of
the sources' text and their order, so every clone makes the same batches
and the compiler cache serves them all. `--why` prints instead, for each
lone source, the rule and the names that keep it out of every batch and
apart from each other source: what to rename to let it join.
"""
import argparse
import os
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
        # Per function, the first parameter's type name of each declaration
        # (None where it is not a plain type name or a reference to one).
        self.first_params = {}
        # Types defined at namespace scope, each with whether it declares a
        # constructor, and the names forward-declared without a body.
        self.types = {}
        self.forward = set()
        # Every type name defined at namespace scope: classes and
        # enumerations with their bodies, aliases, and the first argument of
        # a macro invoked there (a macro that writes a struct named by it).
        self.type_names = set()
        # Per name of `declared` and `type_names`, the namespaces it is
        # declared in, each by its innermost name (an anonymous namespace is
        # seen through; None for the global one or an inline one, which any
        # lookup may reach).
        self.spaces = {}
        # The same for the names a using-declaration brings into a namespace.
        self.exported = {}
        self.mentioned = set()
        # The identifiers named without a qualifier in front, each with the
        # names of the namespaces an unqualified lookup from there searches:
        # every enclosing one, and those named in the declarator of an
        # enclosing function or class defined as `a::B::f`.
        self.unqualified = set()
        self.reach = {}
        # The namespaces a using-directive anywhere in the text nominates:
        # their names are found from any scope of it.
        self.nominated = set()
        # The names a namespace is reached by: each qualifier before `::`
        # and each name in a namespace definition, alias or using-directive.
        self.scopes = set()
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
        # Per open brace, what an unqualified lookup inside it searches (see
        # `reach`), and per open namespace its name ("" when anonymous, None
        # when inline).
        reach = [frozenset()]
        self._namespaces = []
        # The namespace-scope classes being read, with their brace depth.
        classes = []
        parens = angle = 0
        last_ident = None
        statement = []
        for i, (kind, text) in enumerate(toks):
            prev = toks[i - 1][1] if i else ""
            if kind == "pp":
                define = re.match(r"\s*#\s*define\s+(\w+)", text)
                if define:
                    self.alone_because.append(f"#define {define.group(1)}")
                continue
            if text == "namespace":
                j = i + 1
                while j < len(toks) and toks[j][1] not in ("{", ";"):
                    if toks[j][0] == "ident":
                        self.scopes.add(toks[j][1])
                    j += 1
            if kind == "ident":
                if i + 1 < len(toks) and toks[i + 1][1] == "::":
                    self.scopes.add(text)
                if prev == "namespace" and i >= 2 and toks[i - 2][1] == "using":
                    self.nominated |= self._qualified_name(toks, i)
                if prev not in (".", "->"):
                    self.mentioned.add(text)
                    if prev not in ("::", "struct", "class", "union", "enum"):
                        self.unqualified.add(text)
                        self.reach.setdefault(text, set()).update(reach[-1])
                    following = toks[i + 1][1] if i + 1 < len(toks) else ""
                    if following in ("(", "<", "{") and not self._in_std(toks, i):
                        self.called.add(text)
                    if following == "(" and i + 2 < len(toks) and toks[i + 2][1] == "{":
                        self.braced.add(text)
            at_namespace = all(b in ("ns", "anon") for b in braces)
            in_anon = "anon" in braces
            if text == "{":
                opener = self._opener(statement)
                braces.append(opener if at_namespace and parens == 0 else "other")
                names = [t for k, t in statement if k == "ident"]
                if braces[-1] == "ns":
                    self._namespaces.append(None if "inline" in names else names[-1])
                    reach.append(reach[-1] | set(names) - {"inline", "namespace"})
                elif braces[-1] == "anon":
                    self._namespaces.append("")
                    reach.append(reach[-1])
                elif at_namespace and parens == 0:
                    texts = [t for _, t in statement]
                    reach.append(reach[-1] | {t for at, t in enumerate(texts[:-1]) if texts[at + 1] == "::"})
                else:
                    reach.append(reach[-1])
                if at_namespace and parens == 0 and opener not in ("ns", "anon"):
                    self._declare(statement, in_anon, last_ident)
                    self._note_type_names(statement)
                    defined = self._class_head(statement)
                    if defined:
                        self.types.setdefault(defined, False)
                        self._type_name(defined)
                        classes.append((defined, len(braces)))
                statement, last_ident = [], None
                continue
            if text == "}":
                if braces:
                    if braces[-1] in ("ns", "anon"):
                        self._namespaces.pop()
                    braces.pop()
                    reach.pop()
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
        if not words or words[0] in TEST_DEFINITIONS or words[0] == "static_assert":
            # A static assertion declares nothing, whatever it names.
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
            # finds the same thing. Where the entity is new to a neighbour,
            # the neighbour finds it in this namespace too.
            self.exported.setdefault(name, set()).add(self._space())
            return
        is_type = words[0] in ("using", "namespace") or any(
            w in ("struct", "class", "union", "enum", "typedef") for w in words[: words.index(name)])
        if not is_type:
            self.declared.add(name)
            self.spaces.setdefault(name, set()).add(self._space())
            if self._is_function(statement, name):
                self.functions.add(name)
                self.first_params.setdefault(name, set()).add(self._first_param(statement, name))
        if file_local:
            self.local.add(name)

    def _space(self):
        """The innermost named namespace of a declaration here, or None when
        every lookup reaches it (see `spaces`)."""
        named = [n for n in self._namespaces if n != ""]
        return None if not named or None in named else named[-1]

    def _type_name(self, name):
        self.type_names.add(name)
        self.spaces.setdefault(name, set()).add(self._space())

    @staticmethod
    def _qualified_name(toks, i):
        """The identifiers of the qualified name starting at `toks[i]`."""
        names = set()
        while i < len(toks) and (toks[i][0] == "ident" or toks[i][1] == "::"):
            if toks[i][0] == "ident":
                names.add(toks[i][1])
            i += 1
        return names

    @staticmethod
    def _in_std(toks, i):
        """Whether the name at `toks[i]` is qualified by `std::` (or a
        namespace inside it): it then names the standard library's, never a
        declaration of the project."""
        j = i - 1
        if j < 1 or toks[j][1] != "::":
            return False
        while j >= 1 and toks[j][1] == "::" and toks[j - 1][0] == "ident":
            j -= 2
        return toks[j + 1][1] == "std"

    def _note_type_names(self, statement):
        texts = [t for _, t in statement]
        if texts[:1] == ["using"] and len(texts) > 2 and texts[2] == "=":
            self._type_name(texts[1])
        elif texts[:1] == ["typedef"] and len(texts) > 2:
            self._type_name(texts[-1])
        depth = 0
        for at, text in enumerate(texts):
            if text == "(":
                depth += 1
            elif text == ")":
                depth -= 1
            elif (depth == 0 and re.match(r"[A-Z][A-Z0-9_]*$", text) and text not in TEST_DEFINITIONS
                  and at + 2 < len(texts)
                  and texts[at + 1] == "(" and re.match(r"[A-Za-z_]\w*$", texts[at + 2])):
                self._type_name(texts[at + 2])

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
    def _first_param(statement, name):
        """The type name of a function declaration's first parameter, when it
        is a plain (possibly qualified, const or reference) type name."""
        texts = [t for _, t in statement]
        at = len(texts) - 1 - texts[::-1].index(name)
        depth, param = 0, []
        for text in texts[at + 2:]:
            if text in ("(", "<", "[", "{"):
                depth += 1
            elif text in (")", ">", "]", "}"):
                if depth == 0:
                    break
                depth -= 1
            elif text == "," and depth == 0:
                break
            param.append(text)
        if "=" in param:
            param = param[:param.index("=")]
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


class Headers:
    """The project's headers a source reads, through what they include."""

    def __init__(self, roots):
        self.roots = roots
        self.cache = {}
        self.types = None
        self.forward = None

    def scan(self, path):
        if path not in self.cache:
            with open(path, encoding="utf-8") as header:
                self.cache[path] = Scan(header.read())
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
        places = self.types.get(name, [])
        if len(places) != 1 or name in self.forward:
            return False
        path, has_constructor = places[0]
        return not has_constructor and path in self.cache and path not in other_side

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
        self.sides = []
        self.scopes = set()
        self.local = set()
        self.mentioned = set()
        self.called = set()
        self.unqualified = set()
        self.braced = set()
        self.type_names = set()
        self.headers = set()

    def admits(self, scan, headers, declared_by, types_of, scope=None):
        """Whether `scan` can join without any member, or it, finding a
        declaration it did not see when compiled alone: a neighbour's local
        name, or a name declared in a header only the other side reads."""
        return next(self.clashes(scan, headers, declared_by, types_of, scope), None) is None

    def clashes(self, scan, headers, declared_by, types_of, scope=None):
        """Each reason `scan` cannot join, cheapest first; lazily, so that
        `admits` stops at the first."""
        for owner, local, mentioned in (("here", scan.local, self.mentioned),
                                        ("there", self.local, scan.mentioned)):
            if local & mentioned:
                yield Clash("local", owner, local & mentioned)
        # Two different types of one name, one of them new to a side that
        # names it without a qualifier: that lookup may become ambiguous, and
        # the batch would not compile.
        new_here = types_of(headers - self.headers) | scan.type_names
        new_there = types_of(self.headers - headers) | self.type_names
        met_there = new_here & (types_of(self.headers) | self.type_names) & self.unqualified
        met_here = new_there & (types_of(headers) | scan.type_names) & scan.unqualified
        if scope:
            # Only where an unqualified lookup of the side that names the
            # type searches the namespace the other type is declared in.
            met_there = scope.reached_types(met_there, headers - self.headers, [scan], self.sides)
            met_here = scope.reached_types(met_here, self.headers - headers, [m for m, _ in self.sides],
                                           [(scan, headers)])
        if met_there:
            yield Clash("type", "here", met_there)
        if met_here:
            yield Clash("type", "there", met_here)
        for owner, only, other_headers, other in (("here", headers - self.headers, self.headers, self),
                                                  ("there", self.headers - headers, headers, scan)):
            if not only:
                continue
            names, functions, unreachable = declared_by(only, other_headers)
            for rule, met in (("declared", (names - functions) & other.mentioned),
                              ("called", (functions - unreachable) & other.called),
                              ("braced", unreachable & other.braced)):
                if met and scope:
                    met = scope.reached_names(met, only, other.scopes)
                if met:
                    yield Clash(rule, owner, met, only)

    def add(self, path, scan, headers):
        self.members.append(path)
        self.sides.append((scan, headers))
        self.local |= scan.local
        self.mentioned |= scan.mentioned
        self.called |= scan.called
        self.unqualified |= scan.unqualified
        self.scopes |= scan.scopes
        self.braced |= scan.braced
        self.type_names |= scan.type_names
        self.headers |= headers


class Batching:
    """The sources of one target, scanned with the headers they read."""

    def __init__(self, paths, roots):
        self.index = Headers(roots)
        self.paths = list(paths)
        self.sources = {}
        for path in self.paths:
            with open(path, encoding="utf-8") as source:
                scan = Scan(source.read())
            headers = self.index.closure(scan.includes)
            for header in headers:
                read = self.index.scan(header)
                scan.mentioned |= read.mentioned
                scan.called |= read.called
                scan.braced |= read.braced
                scan.unqualified |= read.unqualified
                scan.scopes |= read.scopes
            self.sources[path] = (scan, headers)
        self.index.index_types({path: scan for path, (scan, _) in self.sources.items()})

    def reached_names(self, names, only, scopes):
        """Those of `names`, declared by the headers `only`, that a side
        reaching the namespaces named `scopes` could find: it reaches a
        declaration of a namespace only through that namespace's name (code
        inside it, a qualifier, a using-directive or an alias), or, for a
        function, through an argument of a type of that namespace, whose
        declaration names it too. A header nominating a namespace keeps
        every name."""
        scans = [self.index.scan(h) for h in only]
        if any(scan.nominated for scan in scans):
            return names
        kept = set()
        for name in names:
            spaces = set()
            for scan in scans:
                spaces |= scan.spaces.get(name, set()) | scan.exported.get(name, set())
            if not spaces or any(space is None or space in scopes for space in spaces):
                kept.add(name)
        return kept

    def reached_types(self, names, new_headers, new_scans, naming):
        """Those of `names`, types new to the sides `naming` (each a scan
        with the headers it reads) by the headers `new_headers` and the
        sources `new_scans`, that an unqualified use on those sides could
        find: where the use's lookup searches the namespace of the new type."""
        kept = set()
        for name in names:
            spaces = set()
            for scan in [self.index.scan(h) for h in new_headers] + list(new_scans):
                if name in scan.type_names:
                    spaces |= scan.spaces.get(name, set())
            reach = set()
            for scan, headers in naming:
                for side in [scan] + [self.index.scan(h) for h in headers]:
                    reach |= side.reach.get(name, set()) | side.nominated
            if not spaces or any(space is None or space in reach for space in spaces):
                kept.add(name)
        return kept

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
            for function, types in scan.first_params.items():
                params.setdefault(function, set()).update(types)
        unreachable = {f for f, types in params.items()
                       if all(t is not None and self.index.unreachable_type(t, other_side) for t in types)}
        return names, functions, unreachable

    def group(self, size):
        """Each source's batch, or None for a source compiled alone; and the
        batches in the order they were opened."""
        groups = []
        assignment = {}
        for path in self.paths:
            scan, headers = self.sources[path]
            if scan.alone or size < 2:
                assignment[path] = None
                continue
            for group in groups:
                if len(group.members) < size and group.admits(scan, headers, self.declared_by, self.types_of, self):
                    break
            else:
                group = Batch()
                groups.append(group)
            group.add(path, scan, headers)
            assignment[path] = group
        return assignment, groups

    def clashes(self, path, group):
        scan, headers = self.sources[path]
        return list(group.clashes(scan, headers, self.declared_by, self.types_of, self))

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


def batches(paths, size, roots):
    assignment, groups = Batching(paths, roots).group(size)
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


def why(paths, size, roots, out):
    """Writes, for each source compiled alone, every reason it joined no
    batch: its own `#define`s and using-directives, or, for each batch and
    each other source of the target, the rule and the names that keep them
    apart. The names that block most sources come first."""
    batching = Batching(paths, roots)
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
    parser.add_argument("sources", nargs="*")
    args = parser.parse_args()
    if args.why:
        why(args.sources, args.size, args.root, sys.stdout)
        return 0
    for path, batch in batches(args.sources, args.size, args.root).items():
        print(f"{batch or '-'} {path}")


if __name__ == "__main__":
    sys.exit(main())
