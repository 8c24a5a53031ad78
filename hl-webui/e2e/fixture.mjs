// What the browser tests and the benchmark share: the real hl-desk daemon with a temporary
// home on a free port, data posted through its API, and Debian's chromium driven by
// playwright-core. Plain JavaScript, so that node runs the benchmark without a build step.
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { delimiter, join } from "node:path";
import { chromium } from "playwright-core";

export function deskProgram() {
  const p = process.env.HL_DESK_PROGRAM;
  if (!p || !existsSync(p)) throw new Error("HL_DESK_PROGRAM must name the built hl-desk program");
  return p;
}

export async function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.unref();
    s.on("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Starts `hl-desk --daemon --port P` in a fresh home; with `apiKey` the server's
// configuration asks for that key, `config` adds lines to its top. `again` starts it anew in
// the home and on the port of an earlier run that was stopped.
export async function startDaemon({ apiKey, config, again } = {}) {
  const home = again ? again.home : await mkdtemp(join(tmpdir(), "hl-webui-e2e-"));
  const dataHome = join(home, ".local", "share");
  if ((apiKey || config) && !again) {
    const dir = join(dataHome, "hourloom", "hl-server-ng");
    await mkdir(dir, { recursive: true });
    const auth = apiKey ? `[auth]\napi_key = ${JSON.stringify(apiKey)}\n` : "";
    await writeFile(join(dir, "config.toml"), `${config ?? ""}\n${auth}`);
  }
  const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !/^(HOME|XDG_|HL_)/.test(k)));
  Object.assign(env, {
    HOME: home,
    XDG_DATA_HOME: dataHome,
    XDG_CONFIG_HOME: join(home, ".config"),
    XDG_CACHE_HOME: join(home, ".cache"),
  });
  const port = again ? again.port : await freePort();
  const child = spawn(deskProgram(), ["--daemon", "--port", String(port)], { env, stdio: ["ignore", "ignore", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr = (stderr + d).slice(-4000)));
  const exited = new Promise((r) => child.once("exit", r));
  const base = `http://localhost:${port}`;
  const deadline = Date.now() + 60_000;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`hl-desk exited with ${child.exitCode}: ${stderr}`);
    try {
      if ((await fetch(`${base}/api/0/info`)).ok) break;
    } catch {
      /* not listening yet */
    }
    if (Date.now() > deadline) throw new Error(`hl-desk did not answer on ${base}: ${stderr}`);
    await sleep(100);
  }
  const headers = apiKey ? { Authorization: `Bearer ${apiKey}` } : {};
  const api = async (method, path, body) => {
    const res = await fetch(`${base}/api/0${path}`, {
      method,
      headers: body === undefined ? headers : { ...headers, "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${text}`);
    return text ? JSON.parse(text) : null;
  };
  let stopped = false;
  const stop = async () => {
    if (!stopped) {
      stopped = true;
      if (child.exitCode === null) {
        child.kill("SIGTERM");
        const t = setTimeout(() => child.kill("SIGKILL"), 60_000);
        await exited;
        clearTimeout(t);
      }
    }
  };
  const dispose = async () => {
    await stop();
    await rm(home, { recursive: true, force: true });
  };
  return { base, port, home, api, stop, dispose };
}

// Window activity that the built-in rules sort into Work > Programming, Media > Video,
// Comms > IM and Uncategorized; one title holds markup that must show as text.
export const WINDOWS = [
  { app: "vim", title: "main.cpp - vim" },
  { app: "Firefox", title: "Lecture - YouTube — Firefox" },
  { app: "Slack", title: "general | Slack" },
  { app: "xterm", title: 'build <img src=x onerror="window.__injected=1"> log' },
];

// One day of a person's activity from `start` (a Date) on: `count` window events of
// `seconds` each cycling through WINDOWS, and AFK events saying the person was away for
// the middle tenth of that time.
export function dayOfEvents(start, count, seconds = 60) {
  const t0 = start.getTime();
  const windows = [];
  for (let i = 0; i < count; i++) {
    const w = WINDOWS[i % WINDOWS.length];
    windows.push({ timestamp: new Date(t0 + i * seconds * 1000).toISOString(), duration: seconds, data: { ...w } });
  }
  const span = count * seconds;
  const away0 = Math.floor(span * 0.45);
  const away1 = Math.floor(span * 0.55);
  const afk = [
    { timestamp: new Date(t0).toISOString(), duration: away0, data: { status: "not-afk" } },
    { timestamp: new Date(t0 + away0 * 1000).toISOString(), duration: away1 - away0, data: { status: "afk" } },
    { timestamp: new Date(t0 + away1 * 1000).toISOString(), duration: span - away1, data: { status: "not-afk" } },
  ];
  return { windows, afk };
}

// Creates this host's window and AFK buckets and posts the events, in batches.
export async function fillDay(daemon, start, count, seconds = 60) {
  const { hostname } = await daemon.api("GET", "/info");
  const win = `hl-watcher-window_${hostname}`;
  const afk = `hl-watcher-afk_${hostname}`;
  await daemon.api("POST", `/buckets/${encodeURIComponent(win)}`, { client: "hl-watcher-window", type: "currentwindow", hostname });
  await daemon.api("POST", `/buckets/${encodeURIComponent(afk)}`, { client: "hl-watcher-afk", type: "afkstatus", hostname });
  const day = dayOfEvents(start, count, seconds);
  for (let i = 0; i < day.windows.length; i += 2000)
    await daemon.api("POST", `/buckets/${encodeURIComponent(win)}/events`, day.windows.slice(i, i + 2000));
  await daemon.api("POST", `/buckets/${encodeURIComponent(afk)}/events`, day.afk);
  return { hostname, win, afk, events: day };
}

export function chromiumPath() {
  for (const dir of (process.env.PATH ?? "").split(delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      const p = join(dir, name);
      if (dir && existsSync(p)) return p;
    }
  }
  throw new Error("chromium is not on PATH (scripts/install-deps installs it)");
}

export async function launchBrowser() {
  // playwright-core gives every launch a new empty profile folder of its own.
  const args = [
    "--headless",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
  ];
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  const browser = await chromium.launch({ executablePath: chromiumPath(), args, chromiumSandbox: false });
  return { browser, close: () => browser.close() };
}
