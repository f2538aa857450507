"""What a command reranker adds to a search, with a real cross-encoder
(cross-encoder/ms-marco-MiniLM-L6-v2, fetched from the Hugging Face hub)
and all-MiniLM-L6-v2 as the embedder: a search without a reranker (the
baseline), with a reranker command that loads the model on every call, and
with one that forwards to a long-lived local process that loaded it once.
Prints the median time of each and the ratio to the baseline; asserts
nothing. Exits quietly where the hub cannot be reached.

    python3 bench/rerank_cost.py [--grains 300] [--searches 7]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MODELS = os.path.join(HERE, "..", "tests", "python", "hub_models.py")
sys.path.insert(0, os.path.dirname(MODELS))

import kelno  # noqa: E402
import hub_models  # noqa: E402
from bench_common import median_time  # noqa: E402

PEOPLE = ["alice", "bob", "carol", "dan", "erin", "frank", "gina", "hugo", "ines", "jon"]
THINGS = ["green tea", "a physician at the hospital", "vintage motorcycles", "three cats", "opera",
          "tomatoes on the balcony", "ancient history", "a small bakery", "marathon running", "chess"]
RELATIONS = ["likes", "works_as", "repairs", "keeps", "sings", "grows", "studies", "owns", "trains_for", "plays"]
QUESTIONS = ["who is a doctor", "household pets", "fixing motorbikes", "baking bread", "board games"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--grains", type=int, default=300)
    parser.add_argument("--searches", type=int, default=7)
    args = parser.parse_args()
    try:
        for name in hub_models.CROSS_ENCODER_FILES:
            hub_models.fetch(hub_models.RERANKER, name)
        minilm = hub_models.MiniLM()
    except hub_models.HubUnreachable as e:
        print(f"skipped: the model hub cannot be reached: {e}")
        return

    folder = tempfile.mkdtemp(prefix="kelno-rerank-")
    memory = kelno.Kelno(os.path.join(folder, "agent.db"))
    rows = [(f"{PEOPLE[i % 10]}{i}", RELATIONS[(i // 10) % 10], THINGS[(i * 7) % 10]) for i in range(args.grains)]
    hashes = json.loads(memory.add_batch(json.dumps(
        [{"grain_type": "fact", "fields": {"subject": s, "relation": r, "object": o}} for s, r, o in rows])))
    memory.set_embedder(minilm.encode_one, model="all-MiniLM-L6-v2")
    vectors = minilm.encode([f"{s} {r} {o}" for s, r, o in rows])
    memory.add_embeddings(json.dumps([{"hash": h, "vector": v.tolist()} for h, v in zip(hashes, vectors)]))

    def searches():
        for question in QUESTIONS:
            memory.search(question, k=10)

    rounds = max(1, args.searches // len(QUESTIONS))
    base = median_time(searches, rounds * 3) / len(QUESTIONS)
    print(f"search, no reranker: {base * 1000:.1f} ms")

    def through_server(mode, label):
        socket_path = os.path.join(folder, mode + ".sock")
        server = subprocess.Popen([sys.executable, MODELS, mode, socket_path])
        try:
            while not os.path.exists(socket_path):
                if server.poll() is not None:
                    sys.exit("the rerank server ended before it listened")
                time.sleep(0.05)
            memory.set_reranker_command(f"{sys.executable} {MODELS} ask {socket_path}", model=mode)
            seconds = median_time(searches, rounds) / len(QUESTIONS)
            print(f"search, {label}: {seconds * 1000:.1f} ms ({seconds / base:.1f}x the baseline)")
            return seconds
        finally:
            server.kill()
            server.wait()

    through_server("serve-constant", "reranker forwarding to a process that answers at once (the command's cost)")
    served = through_server("serve", "reranker forwarding to a loaded cross-encoder")

    memory.set_reranker_command(f"{sys.executable} {MODELS} once", model="ms-marco-MiniLM-L6-v2")
    question = QUESTIONS[0]
    loading = median_time(lambda: memory.search(question, k=10), 2)
    print(f"search, reranker loading the model each time: {loading * 1000:.1f} ms "
          f"({loading / base:.1f}x the baseline, {loading / served:.1f}x the long-lived process)")


if __name__ == "__main__":
    main()
