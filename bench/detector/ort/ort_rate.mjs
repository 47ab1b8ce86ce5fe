// ONNX Runtime's single-stream rate on a model with a 1 x 3 x 1280 x 1280 input, on T threads:
// one session, passes one after another. For comparison with OpenCV in docs/benchmarks.md only.
//
//   node ort_rate.mjs MODEL THREADS COUNT
import * as ort from 'onnxruntime-node';

const [model, threads = '1', count = '3'] = process.argv.slice(2);
if (!model) {
  console.error('usage: node ort_rate.mjs MODEL THREADS COUNT');
  process.exit(2);
}
const session = await ort.InferenceSession.create(model, {
  intraOpNumThreads: Number(threads),
  interOpNumThreads: 1,
  executionMode: 'sequential',
  graphOptimizationLevel: 'all',
});
const input = new Float32Array(3 * 1280 * 1280);
for (let i = 0; i < input.length; i++) input[i] = ((i * 2654435761) % 1000) / 1000;
const feeds = { [session.inputNames[0]]: new ort.Tensor('float32', input, [1, 3, 1280, 1280]) };
let t = performance.now();
await session.run(feeds);
console.log(`warm-up pass: ${((performance.now() - t) / 1000).toFixed(1)} s`);
const cpu0 = process.cpuUsage();
t = performance.now();
for (let i = 0; i < Number(count); i++) await session.run(feeds);
const wall = (performance.now() - t) / 1000;
const cpu = process.cpuUsage(cpu0);
console.log(`${count} passes on ${threads} threads in ${wall.toFixed(1)} s: ` +
            `${(Number(count) / wall).toFixed(4)} images/s; ` +
            `${((cpu.user + cpu.system) / 1e6 / wall).toFixed(1)} processors busy`);
