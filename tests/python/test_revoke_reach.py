"""What a REVOKE takes back, read through each principal's own handle: a
grant sharing no namespace with the revoke is left alone, one the revoke
covers wholly loses the revoke's verbs, and one it covers only in part
refuses the whole revoke (the "unsupported" payload, nothing changed)."""
import gc
import json
import random

import pytest

import kelno

NAMESPACES = ("A", "B", "C")
VERBS = ("read", "write")
PRINCIPALS = ("agent:x", "agent:y")


class Memory:
    """A memory with a fact in each namespace, its owner's handle opened only
    for each statement, so that a memory file's one writer can be each
    principal's handle in turn."""

    def __init__(self, path):
        self.path = path
        owner = kelno.Kelno(path)
        for ns in NAMESPACES:
            owner.add_fact("s", "r", "in " + ns, ns=ns)
        self._close(owner)

    @staticmethod
    def _close(handle):
        del handle
        gc.collect()

    def cal(self, text):
        owner = kelno.Kelno(self.path)
        answer = json.loads(owner.cal(text + ' WITH because("test")'))
        self._close(owner)
        return answer

    def rights(self, principal):
        """{verb: the namespaces it holds the verb on}, each tried through a
        handle opened as the principal."""
        handle = kelno.Kelno(self.path, principal=principal)
        held = {"read": set(), "write": set()}
        for ns in NAMESPACES:
            try:
                found = handle.latest("s", "r", ns=ns)
                assert json.loads(found)["fields"]["object"] == "in " + ns
                held["read"].add(ns)
            except ValueError as e:
                assert str(e).startswith("AUT-E001"), e
            try:
                handle.add_fact("w", "by", principal, ns=ns)
                held["write"].add(ns)
            except ValueError as e:
                assert str(e).startswith("AUT-E001"), e
        self._close(handle)
        return held


def rights(read="", write=""):
    return {"read": set(read), "write": set(write)}


NONE = rights()

# (name, grants, revoke, its answer: grants touched or "refused", each
# principal's rights after it).
CASES = [
    ("disjoint grant left as it is",
     ['read ON "B" TO "agent:x"', 'read ON "C" TO "agent:x"'], 'read ON "C" FROM "agent:x"', 1,
     {"agent:x": rights(read="B"), "agent:y": NONE}),
    ("disjoint write grant left as it is",
     ['write ON "A", "B" TO "agent:x"', 'write ON "C" TO "agent:x"'], 'write ON "C" FROM "agent:x"', 1,
     {"agent:x": rights(write="AB"), "agent:y": NONE}),
    ("wholly covered, the revoke naming more",
     ['write ON "A", "B" TO "agent:x"'], 'write ON "A", "B", "C" FROM "agent:x"', 1,
     {"agent:x": NONE, "agent:y": NONE}),
    ("partly covered refuses",
     ['write ON "A", "B" TO "agent:x"'], 'write ON "A" FROM "agent:x"', "refused",
     {"agent:x": rights(write="AB"), "agent:y": NONE}),
    ("a grant on * is only partly covered by a named namespace",
     ['read ON * TO "agent:x"'], 'read ON "A" FROM "agent:x"', "refused",
     {"agent:x": rights(read="ABC"), "agent:y": NONE}),
    ("a revoke on * covers every grant of the verb",
     ['read ON "A" TO "agent:x"', 'read, write ON "B" TO "agent:x"', 'read ON * TO "agent:x"'],
     'read ON * FROM "agent:x"', 3, {"agent:x": rights(write="B"), "agent:y": NONE}),
    ("both verbs",
     ['read, write ON "A" TO "agent:x"', 'read ON "B" TO "agent:x"'], 'read, write ON "A" FROM "agent:x"', 1,
     {"agent:x": rights(read="B"), "agent:y": NONE}),
    ("one verb of two",
     ['read, write ON "A" TO "agent:x"'], 'write ON "A" FROM "agent:x"', 1,
     {"agent:x": rights(read="A"), "agent:y": NONE}),
    ("a grant of another verb is no business of the revoke",
     ['write ON * TO "agent:x"'], 'read ON "A" FROM "agent:x"', 0,
     {"agent:x": rights(write="ABC"), "agent:y": NONE}),
    ("several grants at once, covered and disjoint",
     ['read ON "A" TO "agent:x"', 'write ON "A", "B" TO "agent:x"', 'read ON "C" TO "agent:x"',
      'write ON "C" TO "agent:x"'],
     'read, write ON "A", "B" FROM "agent:x"', 2, {"agent:x": rights(read="C", write="C"), "agent:y": NONE}),
    ("one partly covered grant among covered ones refuses them all",
     ['read ON "A" TO "agent:x"', 'read ON "A", "C" TO "agent:x"', 'read ON "B" TO "agent:x"'],
     'read ON "A" FROM "agent:x"', "refused", {"agent:x": rights(read="ABC"), "agent:y": NONE}),
    ("another principal's grants stay",
     ['read ON "A" TO "agent:x"', 'read ON "A" TO "agent:y"', 'read ON * TO "agent:y"'],
     'read ON "A" FROM "agent:x"', 1, {"agent:x": NONE, "agent:y": rights(read="ABC")}),
]


@pytest.mark.parametrize("grants,revoke,answer,after", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_a_revoke_takes_back_what_it_covers_and_refuses_what_it_covers_in_part(memory_path, grants, revoke,
                                                                               answer, after):
    memory = Memory(memory_path)
    for grant in grants:
        assert memory.cal("GRANT " + grant)["type"] == "granted"
    before = {p: memory.rights(p) for p in PRINCIPALS}
    done = memory.cal("REVOKE " + revoke)
    if answer == "refused":
        # A host tells a refused revoke by its type: it is no exception.
        assert done["type"] == "unsupported" and done["statement"] == "revoke", done
        assert "spans more namespaces than the revoke" in done["message"]
        assert after == before
    else:
        assert done == {"type": "revoked", "grants_touched": answer, "principal": "agent:x"}
    assert {p: memory.rights(p) for p in PRINCIPALS} == after


class Model:
    """Effective rights as an administrator reads the rules: each grant a set
    of verbs on a set of namespaces ("*" for all); a revoke leaves a grant
    that shares no verb or no namespace with it, narrows one whose every
    namespace it names (or any, when it names "*"), and is refused whole by
    one that reaches a namespace it does not name."""

    def __init__(self):
        self.grants = {p: [] for p in PRINCIPALS}

    def grant(self, principal, verbs, namespaces):
        self.grants[principal].append((set(verbs), set(namespaces)))

    def revoke(self, principal, verbs, namespaces):
        touched = []
        for i, (held, reach) in enumerate(self.grants[principal]):
            if not held & set(verbs):
                continue
            if "*" in namespaces or (reach <= set(namespaces) and "*" not in reach):
                touched.append(i)
            elif "*" in reach or reach & set(namespaces):
                return None
        for i in touched:
            held, reach = self.grants[principal][i]
            self.grants[principal][i] = (held - set(verbs), reach)
        return len(touched)

    def rights(self, principal):
        out = {"read": set(), "write": set()}
        for held, reach in self.grants[principal]:
            for verb in held:
                out[verb] |= set(NAMESPACES) if "*" in reach else reach
        return out


def clause(verbs, namespaces):
    on = "*" if "*" in namespaces else ", ".join('"%s"' % ns for ns in namespaces)
    return "%s ON %s" % (", ".join(verbs), on)


def random_parts(rng):
    """Mostly one namespace, so that grants on several namespaces and on "*"
    do not cover every revoke in part."""
    verbs = rng.choice([["read"], ["write"], ["read", "write"]])
    roll = rng.random()
    if roll < 0.1:
        return verbs, ["*"]
    return verbs, sorted(rng.sample(NAMESPACES, 1 if roll < 0.7 else rng.randint(2, 3)))


# Fixed sequences, each holding several revokes that meet grants on other
# namespaces of the same verb beside grants they cover.
@pytest.mark.parametrize("seed", [5, 6])
def test_random_grants_and_revokes_leave_the_rights_a_model_gives(memory_path, seed):
    rng = random.Random(seed)
    memory = Memory(memory_path)
    model = Model()
    refused = accepted = 0
    for step in range(30):
        principal = rng.choice(PRINCIPALS)
        verbs, namespaces = random_parts(rng)
        if step < 3 or rng.random() < 0.4:
            text = 'GRANT %s TO "%s"' % (clause(verbs, namespaces), principal)
            assert memory.cal(text)["type"] == "granted", text
            model.grant(principal, verbs, namespaces)
        else:
            text = 'REVOKE %s FROM "%s"' % (clause(verbs, namespaces), principal)
            expected = model.revoke(principal, verbs, namespaces)
            done = memory.cal(text)
            if expected is None:
                refused += 1
                assert done["type"] == "unsupported", (text, done)
            else:
                accepted += 1
                assert done == {"type": "revoked", "grants_touched": expected, "principal": principal}, text
        for p in PRINCIPALS:
            assert memory.rights(p) == model.rights(p), (step, text, p)
    # The sequence tried both outcomes.
    assert refused and accepted
