// Headless Chromium (the system's own, never a downloaded one) showing the built page. The page
// is served from memory under a made-up origin with the window's content security policy, so a
// stray inline script or remote load fails here as it would in the application.
import { subscribe, unsubscribe } from 'node:diagnostics_channel';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { extname, join, normalize } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

export const UI_DIR = fileURLToPath(new URL('../../../app/ui/', import.meta.url));
export const DIST_DIR = join(UI_DIR, 'dist');
export const CHROMIUM = '/usr/bin/chromium';
export const ORIGIN = 'http://oskavel.test';

const CONTENT_SECURITY_POLICY = "default-src 'self'; img-src 'self' data:; media-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'none'";
const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
};

/**
 * Why the browser tests cannot run here, or null. A missing build is no reason to skip: the
 * build makes the page, so its absence is a fault the tests must report.
 */
export function browserMissing() {
  if (!existsSync(CHROMIUM)) return `${CHROMIUM} is not installed`;
  if (!existsSync(join(DIST_DIR, 'index.html'))) throw new Error(`the web interface is not built: ${DIST_DIR} has no index.html`);
  return null;
}

async function playwright() {
  const require = createRequire(join(UI_DIR, 'package.json'));
  const module = await import(pathToFileURL(require.resolve('playwright-core')).href);
  return module.chromium ? module : module.default;
}

/** How a process ended, as a person reads it. */
function endingOf({ code, signal }) {
  return signal ? `it was killed by signal ${signal}` : `it exited with status ${code}`;
}

/**
 * Gives the Playwright objects reached from `root` (pages, locators, keyboards…) as they are, except
 * that an error of theirs goes through `explain` first. Members whose names start with "_" are
 * left alone, since Playwright reads them from the objects it is handed back.
 */
function explaining(root, explain) {
  const proxies = new WeakMap();
  const wrap = (value) => {
    if (value === null || typeof value !== 'object') return value;
    const prototype = Object.getPrototypeOf(value);
    if (prototype === null || prototype === Object.prototype || prototype === Array.prototype) return value;
    if (ArrayBuffer.isView(value) || value instanceof Error || value instanceof Promise) return value;
    let proxy = proxies.get(value);
    if (proxy) return proxy;
    proxy = new Proxy(value, {
      get(object, key) {
        const member = Reflect.get(object, key, object);
        if (typeof key === 'symbol' || key.startsWith('_')) return member;
        if (typeof member !== 'function') return wrap(member);
        return function call(...args) {
          let result;
          try {
            result = member.apply(object, args);
          } catch (error) {
            // Thrown before any wait: the browser's state is as it is now.
            throw explain(error, false);
          }
          if (!(result instanceof Promise)) return wrap(result);
          return result.then(wrap, async (error) => { throw await explain(error, true); });
        };
      },
    });
    proxies.set(value, proxy);
    return proxy;
  };
  return wrap(root);
}

export async function launchBrowser() {
  const { chromium } = await playwright();
  const profile = mkdtempSync(join(tmpdir(), 'oskavel-ui-profile-'));
  // Retried: a browser that was slow to die may still be writing into it.
  const removeProfile = () => rmSync(profile, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 });
  // The browser's own process, found among those started during the launch by its profile, so that
  // a browser that ends under a test is named as the cause of its failure.
  const started = [];
  const collect = ({ process: child }) => started.push(child);
  let context;
  subscribe('child_process', collect);
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: true,
      viewport: { width: 1240, height: 800 },
      locale: 'en-US',
      timezoneId: 'UTC',
      args: [
        '--no-sandbox', '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync',
      ],
    });
    await context.route('**/*', (route) => {
      const url = new URL(route.request().url());
      if (url.origin !== ORIGIN) return route.abort();
      const path = normalize(url.pathname === '/' ? '/index.html' : url.pathname);
      const file = join(DIST_DIR, path);
      if (!file.startsWith(DIST_DIR) || !existsSync(file)) return route.fulfill({ status: 404, body: 'not found' });
      const headers = { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream', 'X-Content-Type-Options': 'nosniff' };
      if (path === '/index.html') headers['Content-Security-Policy'] = CONTENT_SECURITY_POLICY;
      return route.fulfill({ status: 200, headers, body: readFileSync(file) });
    });
  } catch (error) {
    // Nothing returned means no caller to close the browser and remove the profile.
    await context?.close().catch(() => {});
    try {
      removeProfile();
    } catch {
      // The launch's own error is the one to report.
    }
    throw error;
  } finally {
    unsubscribe('child_process', collect);
  }
  const browserProcess = started.find((child) => child.spawnargs.includes(`--user-data-dir=${profile}`));
  let closing = false;
  let ending = null;
  const ended = new Promise((resolve) => {
    const end = (code, signal) => {
      ending = { code, signal };
      if (!closing) console.error(`The browser (process ${browserProcess.pid}) ended under the tests: ${endingOf(ending)}.`);
      resolve(ending);
    };
    if (!browserProcess) return;
    if (browserProcess.exitCode !== null || browserProcess.signalCode !== null) end(browserProcess.exitCode, browserProcess.signalCode);
    else browserProcess.once('exit', end);
  });
  // A browser that ends closes every page under the test, whose calls then fail as closed; the
  // end itself may be heard of a moment later, so such a failure waits for it, for as long as only
  // a browser that goes on running would take.
  const explain = (error, mayWait) => {
    const wrapped = (end) => {
      if (!end || closing) return error;
      return new Error(`The browser ended under the test (${endingOf(end)}), so this is not the page's failure: ${error?.message}`, { cause: error });
    };
    if (ending || !mayWait || !/has been closed/.test(String(error?.message))) return wrapped(ending);
    let timer;
    const guard = new Promise((resolve) => { timer = setTimeout(resolve, 10_000, null); timer.unref(); });
    return Promise.race([ended, guard]).then((end) => { clearTimeout(timer); return wrapped(end); });
  };
  return {
    context: explaining(context, explain),
    async close() {
      closing = true;
      try {
        await context.close();
      } finally {
        removeProfile();
      }
    },
  };
}

/**
 * Runs `body` with a browser of its own, for a test that takes its pages' clock in hand
 * (page.clock): a clock once installed stays so for every page that browser opens.
 */
export async function withOwnBrowser(body) {
  const own = await launchBrowser();
  try {
    return await body(own);
  } finally {
    await own.close().catch(() => {});  // a failure of the body is the one to report
  }
}

/**
 * Opens the page. `beforeLoad` is script text that runs before any page script (as the window's
 * user script does). Every uncaught page error and console error is collected in `errors`.
 */
export async function openPage(browser, { beforeLoad } = {}) {
  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  page.on('console', (message) => { if (message.type() === 'error') errors.push(message.text()); });
  if (beforeLoad) await page.addInitScript({ content: beforeLoad });
  await page.goto(`${ORIGIN}/index.html`);
  page.errors = errors;
  return page;
}

export function screenshotDir() {
  const dir = process.env.OSKAVEL_SCREENSHOT_DIR ?? join(UI_DIR, '..', '..', 'build', 'ui-screenshots');
  mkdirSync(dir, { recursive: true });
  return dir;
}

export async function screenshot(page, name) {
  await page.evaluate(() => document.fonts?.ready);
  await page.screenshot({ path: join(screenshotDir(), `${name}.png`), fullPage: true });
}
