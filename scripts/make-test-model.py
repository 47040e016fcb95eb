#!/usr/bin/env python3
"""Write a synthetic whisper model in whisper.cpp's ggml file layout.

The file loads in whisper-cli / whisper-server like a converted OpenAI model,
runs the full encoder and decoder at the real cost of its shape, and its
decoder always says one fixed phrase and then stops, whatever the audio.

Why decoding stops after two tokens: the decoder's output projection is tied
to the token embedding, so logits = token_embedding @ final_ln(x).  The final
layer norm here has weight 0, so its output is exactly its bias, whatever x
is.  That bias is EOT_LOGIT on dimension 0 and WORD_LOGIT on dimension 1; the
end-of-text row of the token embedding is the unit vector on dimension 0 and
the phrase token's row the unit vector on dimension 1; every other row is 0.
So every step scores end-of-text at EOT_LOGIT, the phrase at WORD_LOGIT and
all else at 0.  whisper.cpp suppresses end-of-text as the first token, so the
phrase token wins step one (also over the timestamp tokens, whose summed
probability is far lower) and end-of-text wins step two.  Both steps are
near-certain, so the average log-probability is ~0 and no temperature
fallback is triggered.  All other weights are 0 and layer norms are identity
(weight 1, bias 0), which keeps every activation finite.

Layout (little-endian, as read by whisper_model_load in src/whisper.cpp):
  u32 magic 'ggml'; 11 x i32 hyper-parameters (n_vocab, n_audio_ctx,
  n_audio_state, n_audio_head, n_audio_layer, n_text_ctx, n_text_state,
  n_text_head, n_text_layer, n_mels, ftype); i32 n_mel, i32 n_fft, f32 mel
  filters[n_mel][n_fft]; i32 token count, then per token i32 length + bytes;
  then tensors: i32 n_dims, i32 name length, i32 type (0 f32, 1 f16),
  i32 ne[n_dims] (fastest dimension first), name, raw data.

Python 3 standard library only.
"""

import argparse
import math
import os
import struct
import sys

GGML_MAGIC = 0x67676D6C
TYPE_F32, TYPE_F16 = 0, 1
FTYPE_MOSTLY_F16 = 1

SAMPLE_RATE = 16000
N_FFT = 400  # whisper.cpp's frame size; filters cover 1 + N_FFT/2 bins

EOT_LOGIT = 30.0
WORD_LOGIT = 20.0

# Shapes.  "base" matches OpenAI's base model (6 layers, the loader's
# MODEL_BASE), so encoder/decoder compute costs are those of a real base
# model.  "tiny" is far smaller than OpenAI's tiny, to keep tests fast; the
# context lengths stay at 1500/448 because whisper.cpp works on 30 s windows.
KINDS = {
    "tiny": dict(n_audio_ctx=1500, n_state=64, n_head=2, n_layer=4, n_text_ctx=448, n_mels=80),
    "base": dict(n_audio_ctx=1500, n_state=512, n_head=8, n_layer=6, n_text_ctx=448, n_mels=80),
}

# whisper.cpp derives its special-token ids from n_vocab (whisper_vocab in
# src/whisper.cpp): 51865 and up is multilingual, with end-of-text at 50257;
# 51864 is English-only, with end-of-text at 50256.
N_VOCAB_MULTILINGUAL = 51865
N_VOCAB_ENGLISH = 51864

CHUNK = 1 << 20


def slaney_mel_filters(n_mels, sr=SAMPLE_RATE, n_fft=N_FFT):
    """Slaney-style mel filterbank (area-normalised triangles), as whisper uses."""
    f_sp = 200.0 / 3
    min_log_hz = 1000.0
    min_log_mel = min_log_hz / f_sp
    logstep = math.log(6.4) / 27.0

    def hz_to_mel(f):
        return f / f_sp if f < min_log_hz else min_log_mel + math.log(f / min_log_hz) / logstep

    def mel_to_hz(m):
        return m * f_sp if m < min_log_mel else min_log_hz * math.exp(logstep * (m - min_log_mel))

    n_bins = n_fft // 2 + 1
    fft_freqs = [i * sr / n_fft for i in range(n_bins)]
    lo, hi = hz_to_mel(0.0), hz_to_mel(sr / 2.0)
    mel_f = [mel_to_hz(lo + (hi - lo) * i / (n_mels + 1)) for i in range(n_mels + 2)]
    rows = []
    for m in range(n_mels):
        left, centre, right = mel_f[m], mel_f[m + 1], mel_f[m + 2]
        enorm = 2.0 / (right - left)
        row = []
        for f in fft_freqs:
            lower = (f - left) / (centre - left)
            upper = (right - f) / (right - centre)
            row.append(max(0.0, min(lower, upper)) * enorm)
        rows.append(row)
    return rows


def build_vocab(eot, text):
    """Token strings for ids 0..n-1; the loader names the rest up to n_vocab.

    Every single byte is a token (so any prompt can be tokenized, and the
    single space the decoder looks up exists), followed by the phrase token.
    """
    tokens = [bytes([b]) for b in range(256)]
    phrase = text.encode("utf-8")
    if phrase in tokens:
        raise ValueError("the phrase must be longer than one byte")
    tokens.append(phrase)
    assert len(tokens) < eot
    return tokens, len(tokens) - 1


class TensorWriter:
    def __init__(self, out):
        self.out = out
        self.count = 0

    def header(self, name, ttype, ne):
        raw = name.encode("utf-8")
        self.out.write(struct.pack("<iii", len(ne), len(raw), ttype))
        self.out.write(struct.pack("<%di" % len(ne), *ne))
        self.out.write(raw)
        self.count += 1

    def constant(self, name, ttype, ne, value=0.0):
        """A tensor whose elements all equal value, written in large chunks."""
        self.header(name, ttype, ne)
        n = 1
        for d in ne:
            n *= d
        self._repeat(struct.pack("<e" if ttype == TYPE_F16 else "<f", value), n)

    def sparse_rows(self, name, ttype, ne, rows):
        """A 2-d tensor of zeros except the given rows ({row index: values})."""
        self.header(name, ttype, ne)
        width, height = ne
        fmt = "<%d%s" % (width, "e" if ttype == TYPE_F16 else "f")
        elem = 2 if ttype == TYPE_F16 else 4
        done = 0
        for r in sorted(rows):
            assert 0 <= r < height and len(rows[r]) == width
            self._repeat(b"\0" * elem, (r - done) * width)
            self.out.write(struct.pack(fmt, *rows[r]))
            done = r + 1
        self._repeat(b"\0" * elem, (height - done) * width)

    def values(self, name, ttype, ne, data):
        self.header(name, ttype, ne)
        self.out.write(struct.pack("<%d%s" % (len(data), "e" if ttype == TYPE_F16 else "f"), *data))

    def _repeat(self, unit, n):
        per_chunk = max(1, CHUNK // len(unit))
        block = unit * per_chunk
        while n >= per_chunk:
            self.out.write(block)
            n -= per_chunk
        if n:
            self.out.write(unit * n)


def write_model(out, kind, english, text):
    shape = KINDS[kind]
    n_vocab = N_VOCAB_ENGLISH if english else N_VOCAB_MULTILINGUAL
    eot = 50256 if english else 50257
    n_state, n_head, n_layer = shape["n_state"], shape["n_head"], shape["n_layer"]
    n_audio_ctx, n_text_ctx, n_mels = shape["n_audio_ctx"], shape["n_text_ctx"], shape["n_mels"]
    assert n_state >= 2 and n_state % n_head == 0

    out.write(struct.pack("<I", GGML_MAGIC))
    out.write(struct.pack("<11i", n_vocab, n_audio_ctx, n_state, n_head, n_layer,
                          n_text_ctx, n_state, n_head, n_layer, n_mels, FTYPE_MOSTLY_F16))

    filters = slaney_mel_filters(n_mels)
    out.write(struct.pack("<ii", n_mels, len(filters[0])))
    for row in filters:
        out.write(struct.pack("<%df" % len(row), *row))

    tokens, phrase_id = build_vocab(eot, text)
    out.write(struct.pack("<i", len(tokens)))
    for tok in tokens:
        out.write(struct.pack("<I", len(tok)))
        out.write(tok)

    t = TensorWriter(out)
    F16, F32 = TYPE_F16, TYPE_F32
    n = n_state

    def layer_norm(prefix):
        t.constant(prefix + ".weight", F32, [n], 1.0)
        t.constant(prefix + ".bias", F32, [n], 0.0)

    def attention(prefix):
        t.constant(prefix + ".query.weight", F16, [n, n])
        t.constant(prefix + ".query.bias", F32, [n])
        t.constant(prefix + ".key.weight", F16, [n, n])
        t.constant(prefix + ".value.weight", F16, [n, n])
        t.constant(prefix + ".value.bias", F32, [n])
        t.constant(prefix + ".out.weight", F16, [n, n])
        t.constant(prefix + ".out.bias", F32, [n])

    def mlp(prefix):
        t.constant(prefix + ".0.weight", F16, [n, 4 * n])
        t.constant(prefix + ".0.bias", F32, [4 * n])
        t.constant(prefix + ".2.weight", F16, [4 * n, n])
        t.constant(prefix + ".2.bias", F32, [n])

    # encoder
    t.constant("encoder.positional_embedding", F32, [n, n_audio_ctx])
    t.constant("encoder.conv1.weight", F16, [3, n_mels, n])
    t.constant("encoder.conv1.bias", F32, [1, n])
    t.constant("encoder.conv2.weight", F16, [3, n, n])
    t.constant("encoder.conv2.bias", F32, [1, n])
    for i in range(n_layer):
        p = "encoder.blocks.%d" % i
        layer_norm(p + ".attn_ln")
        attention(p + ".attn")
        layer_norm(p + ".mlp_ln")
        mlp(p + ".mlp")
    layer_norm("encoder.ln_post")

    # decoder
    unit = lambda k: [1.0 if j == k else 0.0 for j in range(n)]
    t.constant("decoder.positional_embedding", F32, [n, n_text_ctx])
    t.sparse_rows("decoder.token_embedding.weight", F16, [n, n_vocab],
                  {eot: unit(0), phrase_id: unit(1)})
    for i in range(n_layer):
        p = "decoder.blocks.%d" % i
        layer_norm(p + ".attn_ln")
        attention(p + ".attn")
        layer_norm(p + ".cross_attn_ln")
        attention(p + ".cross_attn")
        layer_norm(p + ".mlp_ln")
        mlp(p + ".mlp")
    t.constant("decoder.ln.weight", F32, [n], 0.0)
    t.values("decoder.ln.bias", F32, [n], [EOT_LOGIT, WORD_LOGIT] + [0.0] * (n - 2))

    expected = 7 + 15 * n_layer + 4 + 24 * n_layer  # tensors whisper_model_load creates
    assert t.count == expected, (t.count, expected)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("output", help="path of the model file to write")
    ap.add_argument("--kind", choices=sorted(KINDS), default="tiny")
    ap.add_argument("--english", action="store_true",
                    help="English-only vocabulary (51864 tokens) instead of multilingual (51865)")
    ap.add_argument("--text", default=" murmel test model",
                    help="the phrase the model transcribes every clip as (default: %(default)r)")
    args = ap.parse_args(argv)

    out_path = os.path.abspath(args.output)
    os.makedirs(os.path.dirname(out_path), exist_ok=True)
    tmp = "%s.tmp.%d" % (out_path, os.getpid())
    try:
        with open(tmp, "wb") as f:
            write_model(f, args.kind, args.english, args.text)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, out_path)
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise
    return 0


if __name__ == "__main__":
    sys.exit(main())
