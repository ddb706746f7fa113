import './style.css';
import { createBackend } from './backend/index.js';
import { App } from './ui/app.js';

const root = document.getElementById('app');
const toastRoot = document.getElementById('toast-root');
if (!root || !toastRoot) throw new Error('Oskavel could not start: app container missing');

const backend = createBackend(window);
const app = new App({ root, toastRoot, backend, win: window, doc: document });
window.addEventListener('pagehide', () => backend.destroy());
app.start();
