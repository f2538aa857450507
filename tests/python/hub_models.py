"""Two pretrained models fetched by name from the Hugging Face hub, run on
the CPU with light dependencies: all-MiniLM-L6-v2 as an embedder (its ONNX
export, through onnxruntime) and the ms-marco MiniLM cross-encoder as a
reranker (its safetensors weights, through a NumPy forward pass: the hub
holds no ONNX export of it). Downloads are kept under build/hf-models, so a
second run reads them from disk.

Also runnable as a program: `hub_models.py serve SOCKET` loads the
cross-encoder once and answers rerank requests on a Unix socket, one
request per connection; `hub_models.py ask SOCKET` is the reranker command
that forwards its standard input there and prints the answer; `hub_models.py
once` is a reranker command that loads the model on every call."""
import json
import os
import socket
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CACHE = os.environ.get("KELNO_HF_CACHE", os.path.join(ROOT, "build", "hf-models"))
EMBEDDER = "Xenova/all-MiniLM-L6-v2"
RERANKER = "cross-encoder/ms-marco-MiniLM-L6-v2"
CROSS_ENCODER_FILES = ("config.json", "model.safetensors", "tokenizer.json")


class HubUnreachable(Exception):
    """The hub (or its cache) could not be reached: the caller skips."""


def fetch(repo, filename):
    """A file of a model repository, downloaded once into CACHE. Only a
    failure to reach the hub is HubUnreachable; a missing file or a refused
    model is an error of the caller's."""
    from huggingface_hub import hf_hub_download
    from huggingface_hub.errors import LocalEntryNotFoundError
    try:
        return hf_hub_download(repo, filename, cache_dir=CACHE)
    except LocalEntryNotFoundError as e:
        # What the client raises when it cannot connect and holds no copy.
        raise HubUnreachable(f"{repo}/{filename}: {e}") from e
    except Exception as e:
        if any(word in type(e).__name__ for word in ("Connect", "Timeout")):
            raise HubUnreachable(f"{repo}/{filename}: {type(e).__name__}: {e}") from e
        raise


def _tokenizer(repo, pairs):
    from tokenizers import Tokenizer
    tokenizer = Tokenizer.from_file(fetch(repo, "tokenizer.json"))
    tokenizer.enable_truncation(512 if pairs else 256)
    tokenizer.enable_padding()
    return tokenizer


class MiniLM:
    """all-MiniLM-L6-v2: mean-pooled, unit-length 384-wide vectors."""

    def __init__(self):
        import onnxruntime
        options = onnxruntime.SessionOptions()
        options.intra_op_num_threads = 2
        self.session = onnxruntime.InferenceSession(fetch(EMBEDDER, "onnx/model.onnx"), options,
                                                    providers=["CPUExecutionProvider"])
        self.tokenizer = _tokenizer(EMBEDDER, pairs=False)
        self.inputs = {i.name for i in self.session.get_inputs()}

    def encode(self, texts):
        """One batched call: a NumPy array with a row per text."""
        import numpy as np
        encoded = self.tokenizer.encode_batch(list(texts))
        feed = {"input_ids": np.array([e.ids for e in encoded], dtype=np.int64),
                "attention_mask": np.array([e.attention_mask for e in encoded], dtype=np.int64),
                "token_type_ids": np.array([e.type_ids for e in encoded], dtype=np.int64)}
        hidden = self.session.run(None, {k: v for k, v in feed.items() if k in self.inputs})[0]
        mask = feed["attention_mask"][:, :, None].astype(np.float32)
        pooled = (hidden * mask).sum(axis=1) / np.maximum(mask.sum(axis=1), 1e-9)
        return pooled / np.linalg.norm(pooled, axis=1, keepdims=True)

    def encode_one(self, text):
        return self.encode([text])[0]


def _erf(x):
    # Abramowitz and Stegun 7.1.26 (error below 1.5e-7): NumPy has no erf,
    # and BERT's GELU is the exact one.
    import numpy as np
    sign, a = np.sign(x), np.abs(x)
    t = 1.0 / (1.0 + 0.3275911 * a)
    poly = ((((1.061405429 * t - 1.453152027) * t + 1.421413741) * t - 0.284496736) * t + 0.254829592) * t
    return sign * (1.0 - poly * np.exp(-a * a))


class CrossEncoder:
    """The ms-marco MiniLM cross-encoder: one relevance logit per
    (query, passage) pair, higher is more relevant."""

    def __init__(self):
        import safetensors.numpy
        with open(fetch(RERANKER, "config.json")) as f:
            self.config = json.load(f)
        self.w = safetensors.numpy.load_file(fetch(RERANKER, "model.safetensors"))
        self.tokenizer = _tokenizer(RERANKER, pairs=True)

    def _norm(self, x, name):
        mean = x.mean(-1, keepdims=True)
        var = ((x - mean) ** 2).mean(-1, keepdims=True)
        return (x - mean) / (var + self.config["layer_norm_eps"]) ** 0.5 * self.w[name + ".weight"] + self.w[
            name + ".bias"]

    def _dense(self, x, name):
        return x @ self.w[name + ".weight"].T + self.w[name + ".bias"]

    def score(self, query, docs):
        import numpy as np
        if not docs:
            return []
        encoded = self.tokenizer.encode_batch([(query, doc) for doc in docs])
        ids = np.array([e.ids for e in encoded])
        types = np.array([e.type_ids for e in encoded])
        mask = np.array([e.attention_mask for e in encoded], dtype=np.float32)
        batch, length = ids.shape
        w, heads = self.w, self.config["num_attention_heads"]
        x = (w["bert.embeddings.word_embeddings.weight"][ids] + w["bert.embeddings.position_embeddings.weight"][:length]
             + w["bert.embeddings.token_type_embeddings.weight"][types])
        x = self._norm(x, "bert.embeddings.LayerNorm")
        width = x.shape[-1] // heads
        padding = (1.0 - mask[:, None, None, :]) * -1e9
        for layer in range(self.config["num_hidden_layers"]):
            p = f"bert.encoder.layer.{layer}."
            q, k, v = (self._dense(x, p + "attention.self." + part).reshape(batch, length, heads, width)
                       .transpose(0, 2, 1, 3) for part in ("query", "key", "value"))
            attention = q @ k.transpose(0, 1, 3, 2) / width ** 0.5 + padding
            attention = np.exp(attention - attention.max(-1, keepdims=True))
            attention /= attention.sum(-1, keepdims=True)
            context = (attention @ v).transpose(0, 2, 1, 3).reshape(batch, length, heads * width)
            x = self._norm(x + self._dense(context, p + "attention.output.dense"), p + "attention.output.LayerNorm")
            hidden = self._dense(x, p + "intermediate.dense")
            hidden = 0.5 * hidden * (1.0 + _erf(hidden / 2 ** 0.5))
            x = self._norm(x + self._dense(hidden, p + "output.dense"), p + "output.LayerNorm")
        pooled = np.tanh(self._dense(x[:, 0], "bert.pooler.dense"))
        return [float(s) for s in self._dense(pooled, "classifier")[:, 0]]


class Constant:
    """A stand-in scorer that answers at once: what is left of a rerank is
    the command's start and the socket."""

    def score(self, query, docs):
        return [0.0] * len(docs)


def serve(path, model=None):
    """Load the cross-encoder once, then answer one request per connection
    until killed. The socket appears only once the model is loaded."""
    model = model or CrossEncoder()
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path + ".new")
    os.rename(path + ".new", path)
    listener.listen(8)
    while True:
        conn, _ = listener.accept()
        with conn:
            data = b""
            while chunk := conn.recv(65536):
                data += chunk
            request = json.loads(data)
            conn.sendall(json.dumps(model.score(request["query"], request["docs"])).encode())


def ask(path):
    """The reranker command: forward standard input, print the answer."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as conn:
        conn.connect(path)
        conn.sendall(sys.stdin.buffer.read())
        conn.shutdown(socket.SHUT_WR)
        answer = b""
        while chunk := conn.recv(65536):
            answer += chunk
    sys.stdout.write(answer.decode())


def once(_):
    """A reranker command that loads the model itself, every time."""
    request = json.load(sys.stdin)
    print(json.dumps(CrossEncoder().score(request["query"], request["docs"])))


if __name__ == "__main__":
    # One BLAS thread, set before NumPy loads: the cross-encoder's matrices
    # are small, and a pool of threads per core on a busy machine makes a
    # rerank a hundred times slower. (A reranker command's environment is
    # scrubbed, so the caller cannot set this for it.)
    os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
    os.environ.setdefault("OMP_NUM_THREADS", "1")
    {"serve": serve, "serve-constant": lambda path: serve(path, Constant()), "ask": ask, "once": once}[sys.argv[1]](sys.argv[2] if len(sys.argv) > 2 else None)
