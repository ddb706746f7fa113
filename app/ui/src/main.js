import './style.css';

// Until the full interface lands, the page shows what the application reports about itself.
const app = document.getElementById('app');
const invoke = window.__OSKAVEL_HOST__?.invoke;
if (!app) {
  document.body.textContent = 'Oskavel could not start: app container missing';
} else if (!invoke) {
  app.textContent = 'Oskavel';
} else {
  invoke('get_app_status', {}).then(
    (status) => { app.textContent = JSON.stringify(status); },
    (error) => { app.textContent = String(error); },
  );
}
