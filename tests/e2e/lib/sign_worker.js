// Signs a share of signedMany's events on a worker thread.
import { parentPort, workerData } from 'node:worker_threads';
import { signed } from './events.js';

const { secret, templates } = workerData;
parentPort.postMessage(templates.map((template) => signed({ secret }, template)));
