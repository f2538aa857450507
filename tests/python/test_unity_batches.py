"""The build's unity batching: two sources share a batch only when neither
can find a declaration of the other that it did not see compiled alone."""
import importlib.util
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
spec = importlib.util.spec_from_file_location("unity_batches", ROOT / "cmake" / "unity_batches.py")
unity_batches = importlib.util.module_from_spec(spec)
spec.loader.exec_module(unity_batches)

PICK_HEADER = "#pragma once\nnamespace app {\nint pick(long value);\nstruct Widget { int size; };\n}\n"
# A list macro whose continuation lines must not read as declarations, and a
# constant and a macro another file may meet without calling them.
LIST_HEADER = ("#pragma once\n#define KINDS(X) \\\n  X(alpha) \\\n  X(beta)\n"
               "#define LIMIT 4\nnamespace app { inline constexpr int kLimit = 4; }\n")
# Functions whose first parameter takes a type of the same header: an
# enumeration no other file declares, one that another header declares
# without its body, and a class with a constructor.
TYPED_HEADERS = {
    "tag.hpp": "#pragma once\nnamespace app {\nenum class Tag { A, B };\nconst char* label(Tag tag);\n}\n",
    "mark.hpp": "#pragma once\nnamespace app {\nenum class Mark { A };\nconst char* label2(Mark mark);\n}\n",
    "mark_fwd.hpp": "#pragma once\nnamespace app { enum class Mark; }\n",
    "box.hpp": ("#pragma once\nnamespace app {\nstruct Box { Box(int v) : v(v) {} int v; };\n"
                "int open(const Box& box);\n}\n"),
}
# Headers that bring a namespace's names into another: a using-directive and
# a using-declaration; a class whose member is defined outside its namespace;
# a type of the namespace for an argument.
REACH_HEADERS = {
    "widen.hpp": '#pragma once\n#include "pick.hpp"\nnamespace other { using namespace app; }\n',
    "export.hpp": '#pragma once\n#include "pick.hpp"\nnamespace other { using app::pick; }\n',
    "thing.hpp": "#pragma once\nnamespace app { struct Thing { int f(); }; }\n",
    "gadget.hpp": "#pragma once\nnamespace app { struct Gadget {}; }\n",
    "get.hpp": "#pragma once\nnamespace app { int get(int); }\n",
}


@pytest.mark.parametrize("first, second, together", [
    # A helper local to one file, called by the other: the call could bind
    # to the neighbour's overload.
    ("namespace app { namespace { int helper(int x) { return x; } } }",
     "namespace app { long helper(long x); int f() { return helper(1); } }", False),
    ("namespace app { namespace { int helper(int x) { return x; } } }",
     "namespace app { int g() { return 2; } }", True),
    # A member call cannot find a namespace-scope helper.
    ("namespace { int size(int x) { return x; } }",
     "template <class T> int h(T& t) { return t.size() + t->size(); }", True),
    ("static int counter = 0;", "int next() { return counter + 1; }", False),
    ("namespace { enum Color { Red, Green }; }", "int red() { return Red; }", False),
    ("namespace { constexpr int kShift = 3; }", "int shift(int v) { return v << kShift; }", False),
    # A file-scope using-directive or a macro changes everything after it.
    ("using namespace std;", "int k() { return 1; }", False),
    ("#define LIMIT 4\nint l() { return LIMIT; }", "int m() { return 1; }", False),
    # A using-declaration that re-exports a name under its own name is the
    # same entity for everyone.
    ('#include "pick.hpp"\nnamespace app2 { using app::pick; }',
     '#include "pick.hpp"\nint n() { return app::pick(1); }', True),
    # A function declared only in a header the other side does not read.
    ('#include "pick.hpp"\nint o() { return app::pick(1); }',
     "namespace app { int pick(int); int p() { return pick(2); } }", False),
    # ... is out of reach of a call from outside its namespace that names
    # neither it nor a type of it: no lookup of that call searches there.
    ('#include "pick.hpp"\nint o() { return app::pick(1); }',
     "int pick(int); int p() { return pick(2); }", True),
    # ... but is reached through a qualifier, an argument of its namespace,
    # a using-directive or a using-declaration that brings it elsewhere.
    ('#include "pick.hpp"\nint o() { return app::pick(1); }',
     "namespace app { int pick(int); } int p() { return app::pick(2); }", False),
    ('#include "pick.hpp"\nint o() { return app::pick(1); }',
     '#include "gadget.hpp"\nint pick(app::Gadget); int p() { return pick(app::Gadget{}); }', False),
    ('#include "widen.hpp"\nint o() { return other::pick(1); }',
     "namespace other { int pick(int); int p() { return pick(2); } }", False),
    ('#include "export.hpp"\nint o() { return other::pick(1); }',
     "namespace other { int pick(int); int p() { return pick(2); } }", False),
    # A call qualified by std:: names the standard library's function.
    ('#include "get.hpp"\nint o() { return app::get(1); }',
     "#include <tuple>\nnamespace app { int p(std::tuple<int> t) { return std::get<0>(t); } }", True),
    ('#include "get.hpp"\nint o() { return app::get(1); }',
     "namespace app { int get(long); int p() { return get(2); } }", False),
    # A static assertion declares nothing, whatever it names.
    ('#include <string_view>\nnamespace { constexpr std::string_view kLabel = "x"; '
     "static_assert(kLabel.size() == 1); }",
     "int size(); int f() { return size(); }", True),
    ('#include "pick.hpp"\nint q() { return 1; }',
     '#include "pick.hpp"\nint r() { return app::pick(3); }', True),
    # A header's function is met only where the other side calls it: a
    # variable of the same name is the other side's own.
    ('#include "pick.hpp"\nint u() { return 1; }',
     "int v(int pick) { return pick + 1; }", True),
    # Continuation lines of a header's macro declare nothing.
    ('#include "list.hpp"\nint w() { return 1; }',
     "int X(int); int alpha(); int y() { return X(1) + alpha(); }", True),
    # A header's constant or macro is met wherever it is named.
    ('#include "list.hpp"\nint z() { return 1; }',
     "namespace app { int kLimit2 = 1; int c() { return kLimit; } }", False),
    ('#include "list.hpp"\nint z() { return 1; }',
     "int d() { return LIMIT; }", False),
    # A type of the same name from another header: where a side names it
    # without a qualifier, the batch would see two and not compile; named
    # only with one, it stays the type it was.
    ('#include "pick.hpp"\nint s() { return app::Widget{}.size; }',
     "namespace app { struct Widget { int size; }; int t() { return Widget{}.size; } }", False),
    # ... where a lookup of the name searches the other type's namespace: in
    # it, or in a member defined from outside it; elsewhere it cannot.
    ('#include "pick.hpp"\nint s() { return app::Widget{}.size; }',
     '#include "thing.hpp"\nstruct Widget { int size; }; int app::Thing::f() { return Widget{}.size; }', False),
    ('#include "pick.hpp"\nint s() { return app::Widget{}.size; }',
     "struct Widget { int size; }; int t() { return Widget{}.size; }", True),
    ('#include "pick.hpp"\nint s() { return app::Widget{}.size; }',
     "namespace other { struct Widget { int size; }; } int t() { return other::Widget{}.size; }", True),
    # Test definitions name nothing a neighbour could find; the helpers
    # beside them still keep the files apart.
    ("namespace { TEST(Suite, First) { int x = 1; } }\nINSTANTIATE_TEST_SUITE_P(All, Param, V);",
     "namespace { TEST(Suite, Second) { int y = 2; } TEST_F(Rig, Third) {} }", True),
    ("namespace { int helper() { return 1; } TEST(Suite, First) { helper(); } }",
     "namespace { int helper() { return 2; } TEST(Suite, Second) { helper(); } }", False),
    # A function taking an enumeration the other side cannot hold is never
    # viable there; a braced argument could make one, a constructor could
    # convert to a class, and a declaration elsewhere lets a value of it in.
    ('#include "tag.hpp"\nconst char* e() { return app::label(app::Tag::A); }',
     "namespace app { const char* label(int); const char* f() { return label(3); } }", True),
    ('#include "tag.hpp"\nconst char* e() { return app::label(app::Tag::A); }',
     "namespace app { const char* label(int); const char* f() { return label({}); } }", False),
    ('#include "mark.hpp"\nconst char* e() { return app::label2(app::Mark::A); }',
     '#include "mark_fwd.hpp"\nconst char* label2(int); const char* f() { return label2(3); }', False),
    ('#include "box.hpp"\nint e() { return app::open(app::Box(1)); }',
     "namespace app { int open(long); int f() { return open(1); } }", False),
], ids=["local-helper-called", "local-helper-unused", "member-call", "static-variable",
        "unscoped-enumerator", "local-constant", "using-directive", "macro",
        "re-export", "header-function", "header-function-out-of-reach", "header-function-qualified",
        "header-function-argument", "header-function-nominated", "header-function-exported",
        "std-qualified-call", "unqualified-call", "static-assert",
        "shared-header", "header-function-not-called",
        "macro-continuation", "header-constant", "header-macro", "header-type",
        "header-type-member-outside", "header-type-out-of-reach", "header-type-qualified",
        "test-definitions", "test-helpers", "type-it-cannot-hold", "braced-argument",
        "type-declared-elsewhere", "type-with-constructor"])
def test_two_sources_share_a_batch_only_when_safe(tmp_path, first, second, together):
    (tmp_path / "pick.hpp").write_text(PICK_HEADER)
    (tmp_path / "list.hpp").write_text(LIST_HEADER)
    for name, text in {**TYPED_HEADERS, **REACH_HEADERS}.items():
        (tmp_path / name).write_text(text)
    a, b = tmp_path / "a.cpp", tmp_path / "b.cpp"
    a.write_text(first + "\n")
    b.write_text(second + "\n")
    result = unity_batches.batches([str(a), str(b)], 4, [str(tmp_path)])
    assert (result[str(a)] != "" and result[str(a)] == result[str(b)]) == together


def test_batches_hold_at_most_their_size_and_every_source_once(tmp_path):
    paths = []
    for i in range(10):
        path = tmp_path / f"s{i}.cpp"
        path.write_text(f"namespace {{ int only_here_{i}() {{ return {i}; }} }}\n")
        paths.append(str(path))
    result = unity_batches.batches(paths, 4, [str(tmp_path)])
    assert sorted(result) == sorted(paths)
    sizes = {}
    for batch in result.values():
        sizes[batch] = sizes.get(batch, 0) + 1
    assert sorted(sizes.values()) == [2, 4, 4]


def test_why_names_the_rule_and_the_names_that_keep_each_lone_source_apart(tmp_path):
    (tmp_path / "pick.hpp").write_text(PICK_HEADER)
    sources = {
        # Never batched: a macro and a using-directive at file scope.
        "a.cpp": "#define LIMIT 4\nusing namespace std;\nint a() { return LIMIT; }\n",
        # Its local helper is called by c.cpp, and it calls `pick`, which a
        # header only c.cpp reads declares.
        "b.cpp": ("namespace { int helper() { return 1; } }\n"
                  "namespace app { int pick(int); int b() { return pick(helper()); } }\n"),
        "c.cpp": '#include "pick.hpp"\nint helper(); int c() { return helper() + app::pick(2); }\n',
        # Free to join: shares a batch with b.cpp.
        "d.cpp": "int d() { return 4; }\n",
    }
    paths = []
    for name, text in sources.items():
        (tmp_path / name).write_text(text)
        paths.append(str(tmp_path / name))
    command = [sys.executable, str(ROOT / "cmake" / "unity_batches.py"), "--size", "4",
               "--root", str(tmp_path)]
    plain = subprocess.run(command + paths, capture_output=True, text=True, check=True).stdout
    # The normal output, which the build parses, is one `<batch> <path>` per source.
    assert [line.split(" ", 1)[1] for line in plain.splitlines()] == paths
    assert plain.splitlines()[0] == f"- {paths[0]}" and plain.splitlines()[2] == f"- {paths[2]}"
    why = subprocess.run(command + ["--why"] + paths, capture_output=True, text=True, check=True).stdout
    assert f"{paths[0]}: alone: #define LIMIT, using namespace std" in why
    assert f"{paths[1]}:" not in why and f"{paths[3]}:" not in why
    lone_c = why.split(f"{paths[2]}: lone\n", 1)[1]
    # Against the batch it could not join, and against each source.
    assert "batch b0: `helper`: file-local in batch b0, mentioned by this source" in lone_c
    assert "batch b0: `pick`: a function of pick.hpp (read only by this source), called by batch b0" in lone_c
    assert "pairs with 1 of 2 other sources (" in lone_c
    assert "1 source: `helper`: file-local in the other, mentioned by this source (" in lone_c
