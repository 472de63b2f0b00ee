// Prints what the @huggingface/gguf parser reads from a GGUF file, as JSON:
// the key/value count of the header, the number of keys it read, the tensor
// count and every tensor's name and shape (dimensions as decimal text).
//   node gguf_compare.mjs FILE
import path from "node:path";
import { gguf } from "@huggingface/gguf";

const file = process.argv[2];
if (!file) {
  console.error("usage: node gguf_compare.mjs FILE");
  process.exit(2);
}
const { metadata, tensorInfos } = await gguf(path.resolve(file), { allowLocalFile: true });
const headerFields = new Set(["version", "tensor_count", "kv_count"]);
const keys = Object.keys(metadata).filter((k) => !headerFields.has(k));
console.log(
  JSON.stringify({
    version: Number(metadata.version),
    kv_count: Number(metadata.kv_count),
    key_count: keys.length,
    tensor_count: Number(metadata.tensor_count),
    tensors: tensorInfos.map((t) => ({ name: t.name, shape: t.shape.map((d) => d.toString()) })),
  }),
);
