// Starts the headless host, `drawlark --serve`, on a free port with a fresh data folder and reads
// the address it prints.
import { spawn, type ChildProcess } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");

export const DRAWLARK_BIN = process.env.DRAWLARK_BIN ?? path.resolve(webDir, "../build/drawlark");

export interface HeadlessHost {
  /** The address the host printed, with ?key=. */
  url: string;
  /** http://127.0.0.1:PORT */
  origin: string;
  key: string;
  /** Stops the host with SIGTERM and resolves with its exit code. */
  stop(): Promise<number | null>;
}

export async function startHeadlessHost(): Promise<HeadlessHost> {
  if (!existsSync(DRAWLARK_BIN)) {
    throw new Error(`no program at ${DRAWLARK_BIN}: build it first, or name it with DRAWLARK_BIN`);
  }
  const key = randomBytes(16).toString("hex");
  const dataDir = mkdtempSync(path.join(tmpdir(), "drawlark-e2e-"));
  const child = spawn(DRAWLARK_BIN, ["--serve", "--port", "0", "--data-dir", dataDir], {
    env: { ...process.env, DRAWLARK_HOST_KEY: key },
    stdio: ["ignore", "pipe", "inherit"],
  });
  const exited = new Promise<number | null>((resolve) => child.once("exit", (code) => resolve(code)));
  let url: string;
  try {
    url = await servingLine(child, exited);
  } catch (error) {
    child.kill("SIGKILL");
    await exited;
    rmSync(dataDir, { recursive: true, force: true });
    throw error;
  }
  const parsed = new URL(url);
  if (parsed.searchParams.get("key") !== key) throw new Error(`the host did not take the key: ${url}`);
  return {
    url,
    origin: parsed.origin,
    key,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
      const code = await exited;
      rmSync(dataDir, { recursive: true, force: true });
      return code;
    },
  };
}

function servingLine(child: ChildProcess, exited: Promise<number | null>): Promise<string> {
  return new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout! });
    lines.on("line", (line) => {
      const match = /^serving (http:\/\/127\.0\.0\.1:\d+\/\?key=\S+)$/.exec(line.trim());
      if (match) {
        lines.removeAllListeners("line");
        child.stdout!.resume(); // keep draining what else it prints
        resolve(match[1]);
      }
    });
    child.once("error", reject);
    exited.then((code) => reject(new Error(`the host exited with ${code} before it was serving`)));
  });
}
