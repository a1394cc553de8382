#!/usr/bin/python3
"""Rewrites the text detection and recognition models into graphs that give the
same answers with fewer steps, for ONNX Runtime on a CPU.

    ocr_fold_models.py SOURCE.onnx OUT.onnx

The published models were converted from another framework and keep its
training-time shape: after every convolution a learnt scalar scale and shift
(two steps), a hard-swish spelt as five steps (add 3, clip to 0..6, multiply,
divide by 6) and another learnt scalar scale and shift. The runtime folds none
of them, because the scalar is the first operand of each multiply, and it
leaves its fast channel-blocked layout around every scalar step, so almost half
of a reading went to copying tensors in and out of that layout. The rewrite:

  * a convolution followed by a scalar scale (and shift) becomes one
    convolution with scaled weights and bias;
  * the hard-swish becomes x * HardSigmoid(x; 1/6, 1/2), which the runtime
    keeps in its blocked layout;
  * a scalar scale and shift that feeds a 1x1 convolution without padding is
    folded into that convolution's weights and bias; elsewhere (before a padded
    convolution, where folding would change the border) it becomes a
    per-channel BatchNormalization, which the runtime runs in its blocked
    layout.

Every rewrite is exact up to float rounding. A graph without these patterns
keeps its steps; weights that nothing reads are left out. Needs Debian's python3-onnx and python3-numpy.
"""
import sys

import numpy as np
import onnx
from onnx import helper, numpy_helper


def fold(model):
    g = model.graph
    # One list of the node objects: drops and replacements are keyed by id(),
    # and the protobuf container makes a new wrapper on each access.
    graph_nodes = list(g.node)
    const = {}
    for n in graph_nodes:
        if n.op_type == "Constant" and len(n.attribute) == 1 and n.attribute[0].name == "value":
            const[n.output[0]] = numpy_helper.to_array(n.attribute[0].t)
    for i in g.initializer:
        const[i.name] = numpy_helper.to_array(i)
    consumers = {}
    for n in graph_nodes:
        for i in n.input:
            consumers.setdefault(i, []).append(n)
    graph_outputs = {o.name for o in g.output}

    def only_consumer(name):
        c = consumers.get(name, [])
        return c[0] if len(c) == 1 and name not in graph_outputs else None

    def scalar_operand(n, other=None):
        """(the scalar constant, the other input) of a binary node, or None."""
        for k in (0, 1):
            a = const.get(n.input[k])
            if a is not None and a.size == 1 and a.dtype == np.float32 and (other is None or n.input[1 - k] == other):
                return float(a.ravel()[0]), n.input[1 - k]
        return None

    def conv_weights(conv):
        """(weights, bias) of a convolution whose weights and bias are constants, or None."""
        if len(conv.input) < 2 or conv.input[1] not in const:
            return None
        has_bias = len(conv.input) > 2 and conv.input[2]
        if has_bias and conv.input[2] not in const:
            return None
        w = const[conv.input[1]]
        return w, const[conv.input[2]] if has_bias else np.zeros(w.shape[0], np.float32)

    added = {}

    def constant(name, arr):
        arr = np.ascontiguousarray(arr, dtype=np.float32)
        added[name] = arr
        const[name] = arr
        return name

    drop, replace = set(), {}
    counts = {"conv+scale": 0, "hard-swish": 0, "scale into 1x1 conv": 0, "scale as batch norm": 0}

    # 1. Conv -> Mul(a) [-> Add(b)]: scale the weights, a*bias + b.
    for n in graph_nodes:
        params = conv_weights(n) if n.op_type == "Conv" else None
        if not params:
            continue
        w, b = params
        mul = only_consumer(n.output[0])
        s = mul and mul.op_type == "Mul" and scalar_operand(mul, n.output[0])
        if not s:
            continue
        a = s[0]
        shift, last = 0.0, mul
        add = only_consumer(mul.output[0])
        t = add and add.op_type == "Add" and scalar_operand(add, mul.output[0])
        if t:
            shift, last = t[0], add
            drop.add(id(add))
        drop.add(id(mul))
        n.input[:] = [n.input[0], constant(n.output[0] + ".folded_w", w * a),
                      constant(n.output[0] + ".folded_b", b * a + shift)]
        n.output[0] = last.output[0]
        counts["conv+scale"] += 1

    # 2. x + 3 -> Clip(0, 6) -> x * that -> / 6  ==  x * HardSigmoid(x; 1/6, 1/2)
    for n in graph_nodes:
        if n.op_type != "Add" or id(n) in drop:
            continue
        s = scalar_operand(n)
        if not s or s[0] != 3.0:
            continue
        x = s[1]
        clip = only_consumer(n.output[0])
        if not clip or clip.op_type != "Clip":
            continue
        bounds = {a.name: helper.get_attribute_value(a) for a in clip.attribute}
        for k, key in ((1, "min"), (2, "max")):
            if len(clip.input) > k and clip.input[k]:
                v = const.get(clip.input[k])
                bounds[key] = float(v.ravel()[0]) if v is not None and v.size == 1 else None
        if bounds.get("min") != 0.0 or bounds.get("max") != 6.0:
            continue
        mul = only_consumer(clip.output[0])
        if not mul or mul.op_type != "Mul" or sorted(mul.input) != sorted([x, clip.output[0]]):
            continue
        div = only_consumer(mul.output[0])
        if not div or div.op_type != "Div" or div.input[0] != mul.output[0]:
            continue
        six = const.get(div.input[1])
        if six is None or six.size != 1 or float(six.ravel()[0]) != 6.0:
            continue
        gate = div.output[0] + ".gate"
        drop.update({id(n), id(clip), id(mul), id(div)})
        replace[id(n)] = [helper.make_node("HardSigmoid", [x], [gate], alpha=1.0 / 6.0, beta=0.5),
                          helper.make_node("Mul", [x, gate], [div.output[0]])]
        counts["hard-swish"] += 1

    producer = {}
    for n in graph_nodes:
        if id(n) not in drop:
            for o in n.output:
                producer[o] = n
    for nodes in replace.values():
        for n in nodes:
            for o in n.output:
                producer[o] = n

    def channels(name, depth=0):
        """Channels of a tensor, from the convolution that made it through elementwise steps."""
        p = producer.get(name)
        if p is None or depth > 8:
            return None
        if p.op_type == "Conv":
            return const[p.input[1]].shape[0] if p.input[1] in const else None
        if p.op_type not in ("Mul", "Add", "HardSigmoid", "Clip", "Div", "Relu"):
            return None
        rest = [i for i in p.input if i and i not in const]
        return channels(rest[0], depth + 1) if rest else None

    # 3. Mul(c) -> Add(d) after an activation.
    for n in graph_nodes:
        if n.op_type != "Mul" or id(n) in drop:
            continue
        s = scalar_operand(n)
        if not s:
            continue
        c, x = s
        add = only_consumer(n.output[0])
        t = add and id(add) not in drop and add.op_type == "Add" and scalar_operand(add, n.output[0])
        if not t:
            continue
        d = t[0]
        conv = only_consumer(add.output[0])
        params = conv_weights(conv) if conv and conv.op_type == "Conv" and conv.input[0] == add.output[0] else None
        if params:
            w, b = params
            attrs = {a.name: helper.get_attribute_value(a) for a in conv.attribute}
            if w.ndim == 4 and w.shape[2:] == (1, 1) and not any(attrs.get("pads", [0])) and \
                    attrs.get("auto_pad", b"NOTSET") in (b"NOTSET", b"VALID"):
                conv.input[:] = [x, constant(conv.output[0] + ".in_w", w * c),
                                 constant(conv.output[0] + ".in_b", b + d * w.sum(axis=(1, 2, 3)))]
                drop.update({id(n), id(add)})
                counts["scale into 1x1 conv"] += 1
                continue
        ch = channels(x)
        if not ch:
            continue
        base = add.output[0]
        replace[id(n)] = [helper.make_node(
            "BatchNormalization",
            [x, constant(base + ".bn_scale", np.full(ch, c)), constant(base + ".bn_bias", np.full(ch, d)),
             constant(base + ".bn_mean", np.zeros(ch)), constant(base + ".bn_var", np.ones(ch))],
            [add.output[0]], epsilon=0.0)]
        drop.update({id(n), id(add)})
        counts["scale as batch norm"] += 1

    nodes = [helper.make_node("Constant", [], [name], value=numpy_helper.from_array(arr, name))
             for name, arr in added.items()]
    for n in graph_nodes:
        if id(n) in replace:
            nodes.extend(replace[id(n)])
        elif id(n) not in drop:
            nodes.append(n)
    # Weights the folds replaced are no longer read.
    used = {i for n in nodes for i in n.input} | graph_outputs
    nodes = [n for n in nodes if n.op_type != "Constant" or n.output[0] in used]
    kept = [i for i in g.initializer if i.name in used]
    del g.node[:]
    g.node.extend(nodes)
    del g.initializer[:]
    g.initializer.extend(kept)
    return counts


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: ocr_fold_models.py SOURCE.onnx OUT.onnx")
    model = onnx.load(sys.argv[1])
    counts = fold(model)
    onnx.checker.check_model(model)
    onnx.save(model, sys.argv[2])
    print(", ".join(f"{v} {k}" for k, v in counts.items()))


if __name__ == "__main__":
    main()
