"""Search with real pretrained models fetched by name from the Hugging Face
hub: all-MiniLM-L6-v2 as the embedder (per text, and in one batched encode
handed over with add_embeddings) and the ms-marco MiniLM cross-encoder as a
reranker command that talks to a long-lived local process. Skipped, with
the reason, only where the hub cannot be reached."""
import json
import os
import subprocess
import sys
import time

import numpy as np
import pytest

import kelno
import hub_models

HERE = os.path.dirname(os.path.abspath(__file__))

# Each target shares no word with its question but means what it asks.
FACTS = [
    ("alice", "works_as", "a physician at the city hospital"),
    ("bob", "owns", "a small bakery selling bread"),
    ("carol", "travels_by", "bicycle through the old town"),
    ("dan", "studies", "ancient roman history"),
    ("erin", "keeps", "three cats and a parrot"),
    ("frank", "repairs", "vintage motorcycles in his garage"),
    ("gina", "sings", "opera on weekends"),
    ("hugo", "grows", "tomatoes on the balcony"),
]
QUESTIONS = [
    ("medical doctor", "a physician at the city hospital"),
    ("household pets", "three cats and a parrot"),
    ("fixing motorbikes", "vintage motorcycles in his garage"),
]


@pytest.fixture(scope="module")
def minilm():
    try:
        # Both models are fetched before either test runs, so an unreachable
        # hub skips them all and a half-reachable one fails here.
        for name in hub_models.CROSS_ENCODER_FILES:
            hub_models.fetch(hub_models.RERANKER, name)
        return hub_models.MiniLM()
    except hub_models.HubUnreachable as e:
        pytest.skip(f"the model hub cannot be reached: {e}")


def fact_items():
    return [{"grain_type": "fact", "fields": {"subject": s, "relation": r, "object": o}} for s, r, o in FACTS]


def objects(hits):
    return [hit["fields"]["object"] for hit in hits]


def test_hybrid_search_finds_paraphrases_the_text_index_misses(minilm, tmp_path):
    words_only = kelno.Kelno(str(tmp_path / "words.db"))
    words_only.add_batch(json.dumps(fact_items()))
    with_model = kelno.Kelno(str(tmp_path / "model.db"))
    with_model.set_embedder(minilm.encode_one, model="all-MiniLM-L6-v2")
    with_model.add_batch(json.dumps(fact_items()))
    for question, target in QUESTIONS:
        assert objects(json.loads(words_only.search(question, k=3))) == [], question
        assert objects(json.loads(with_model.search(question, k=1))) == [target], question
    assert json.loads(with_model.declared_embedding()) == {"dim": 384, "model": "all-MiniLM-L6-v2"}
    assert json.loads(with_model.open_warnings()) == []


def test_a_batched_encode_stores_the_vectors_the_embedder_would(minilm, tmp_path):
    # The bulk road: write without an embedder, install it (which names the
    # model), then hand over one batched encode of the grains' texts.
    memory = kelno.Kelno(str(tmp_path / "bulk.db"))
    hashes = json.loads(memory.add_batch(json.dumps(fact_items())))
    memory.set_embedder(minilm.encode_one, model="all-MiniLM-L6-v2")
    texts = [f"{s} {r} {o}" for s, r, o in FACTS]
    vectors = minilm.encode(texts)
    written = json.loads(memory.add_embeddings(json.dumps(
        [{"hash": h, "vector": v.tolist()} for h, v in zip(hashes, vectors)])))
    assert written == {"written": len(FACTS)}
    assert json.loads(memory.declared_embedding()) == {"dim": 384, "model": "all-MiniLM-L6-v2"}
    assert json.loads(memory.open_warnings()) == []
    for question, target in QUESTIONS:
        assert objects(json.loads(memory.search(question, k=1))) == [target], question

    # nearest_vector agrees with an exact cosine over the same vectors, in
    # order and in value; nearest(text) is nearest_vector of its encoding.
    by_hash = dict(zip(hashes, vectors))
    for question, _ in QUESTIONS:
        query = minilm.encode_one(question)
        hits = json.loads(memory.nearest_vector(query.tolist(), k=len(FACTS)))
        cosine = {h: float(v @ query / (np.linalg.norm(v) * np.linalg.norm(query))) for h, v in by_hash.items()}
        assert [hit["hash"] for hit in hits] == sorted(cosine, key=cosine.get, reverse=True)
        assert [hit["similarity"] for hit in hits] == pytest.approx([cosine[hit["hash"]] for hit in hits], abs=1e-5)
        assert json.loads(memory.nearest(question, k=len(FACTS))) == hits


@pytest.fixture
def rerank_server(minilm, tmp_path):
    # The model is loaded once, by a process that outlives every search; the
    # reranker command only forwards a request to it.
    path = str(tmp_path / "rerank.sock")
    server = subprocess.Popen([sys.executable, os.path.join(HERE, "hub_models.py"), "serve", path])
    try:
        deadline = time.monotonic() + 300
        while not os.path.exists(path):
            assert server.poll() is None, "the rerank server ended before it listened"
            assert time.monotonic() < deadline, "the rerank server did not listen"
            time.sleep(0.05)
        yield f"{sys.executable} {os.path.join(HERE, 'hub_models.py')} ask {path}"
    finally:
        server.kill()
        server.wait()


def cross_encoder_scores(command, question, texts):
    """The scores the reranker command answers for these texts, asked
    directly, as the module asks it."""
    request = json.dumps({"docs": texts, "query": question})
    done = subprocess.run(command.split(), input=request, capture_output=True, text=True, timeout=300, check=True)
    return json.loads(done.stdout)


def test_the_cross_encoder_orders_the_answer(minilm, rerank_server, tmp_path):
    memory = kelno.Kelno(str(tmp_path / "rerank.db"))
    memory.set_embedder(minilm.encode_one, model="all-MiniLM-L6-v2")
    memory.add_batch(json.dumps(fact_items()))
    memory.set_reranker_command(rerank_server, model="ms-marco-MiniLM-L6-v2")
    texts = {o: f"{s} {r} {o}" for s, r, o in FACTS}
    for question, target in QUESTIONS:
        hits = json.loads(memory.search(question, k=len(FACTS)))
        # Every grain is a candidate here (the vector leg ranks them all),
        # so the answer is the cross-encoder's own order of all of them.
        scores = dict(zip(texts, cross_encoder_scores(rerank_server, question, list(texts.values()))))
        assert objects(hits) == sorted(scores, key=scores.get, reverse=True), question
        assert objects(hits)[0] == target
        assert hits[0]["score"] == 1.0 and hits[-1]["score"] == 0.0
