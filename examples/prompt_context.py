"""CAL and ASSEMBLE for a prompt: facts and notes about a customer are
recalled, rendered for a model and assembled under a token budget, with a
saved query the host can call by name."""
import json
import os
import tempfile

import kelno

path = os.path.join(tempfile.mkdtemp(prefix="kelno-prompt-"), "support.db")
memory = kelno.Kelno(path, ns="support")


def cal(text):
    return json.loads(memory.cal(text))


for relation, obj in (("plan", "enterprise"), ("region", "eu-west"), ("language", "Portuguese"),
                      ("open_ticket", "invoice shows the wrong VAT number")):
    memory.add_fact("acme", relation, obj)
memory.add_fact("globex", "plan", "starter")
memory.add("observation", json.dumps({"content": "acme prefers email over phone", "subject": "acme"}))

# A read, rendered for a prompt.
print(cal('RECALL facts WHERE subject = "acme" FORMAT markdown')["text"], end="")

# A saved query: parameters are bound as values, never pasted into the text.
cal('DEFINE QUERY "customer" ($who, $limit = 20) DESCRIPTION "what we know about a customer" AS {\n'
    "  RECALL facts WHERE subject = $who LIMIT $limit\n}")
facts = cal('RUN "customer"($who = "acme")')
print("saved query:", len(facts["grains"]), "facts about acme")

# ASSEMBLE: fixed instructions, the customer's facts and observations, under
# a budget, most important first.
context = cal('ASSEMBLE ticket FROM '
              'rules: PIN LITERAL "You are a support agent. Answer in the customer\'s language.", '
              'facts: (RECALL facts WHERE subject = "acme"), '
              'notes: (RECALL observations WHERE subject = "acme") '
              'BUDGET 300 TOKENS PRIORITY rules > facts > notes')
print("assembled:", len(context["grains"]), "items within", context["budget_limit"], "tokens")
prompt_lines = []
for item in context["grains"]:
    fields = item.get("fields", {})
    prompt_lines.append(fields.get("object") or fields.get("content") or item.get("literal", ""))
print("prompt:")
for line in prompt_lines:
    print("  -", line)
