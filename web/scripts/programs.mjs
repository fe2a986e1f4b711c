// The native programs the browser tests and the benchmarks start: the headless host, `drawlark
// --serve`, and the cloud stand-in, each known by the line it prints once it is ready.
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");

export const DRAWLARK_BIN = process.env.DRAWLARK_BIN ?? path.resolve(webDir, "../build/drawlark");
export const STANDIN_BIN = process.env.CLOUD_STANDIN_BIN ?? path.resolve(webDir, "../build/drawlark-cloud-standin");

/** The line the host prints when it serves: its address with ?key=. */
export const HOST_READY = /^serving (http:\/\/127\.0\.0\.1:\d+\/\?key=\S+)$/;
/** The line the stand-in prints when it listens: its service address. */
export const STANDIN_READY = /^listening (http:\/\/127\.0\.0\.1:\d+\/api\/v1)$/;

/**
 * Starts `bin` with `env` added to this process's environment and waits for the line of its output
 * that `pattern` matches; what it prints after that is drained.
 * @param {string} bin
 * @param {string[]} args
 * @param {NodeJS.ProcessEnv} env
 * @param {RegExp} pattern
 * @returns {Promise<{line: string, stop(): Promise<number | null>}>} `line` is the first group of the
 *   line that told the program was ready; `stop` ends it with SIGTERM and resolves with its exit code.
 */
export async function startProgram(bin, args, env, pattern) {
  if (!existsSync(bin)) throw new Error(`no program at ${bin}: build it first`);
  const child = spawn(bin, args, { env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "inherit"] });
  /** @type {Promise<number | null>} */
  const exited = new Promise((resolve) => child.once("exit", (code) => resolve(code)));
  /** @type {string} */
  let line;
  try {
    line = await new Promise((resolve, reject) => {
      const lines = createInterface({ input: child.stdout });
      lines.on("line", (text) => {
        const match = pattern.exec(text.trim());
        if (!match) return;
        lines.removeAllListeners("line");
        child.stdout.resume(); // keep draining what else it prints
        resolve(match[1]);
      });
      child.once("error", reject);
      exited.then((code) => reject(new Error(`${bin} exited with ${code} before it was ready`)));
    });
  } catch (error) {
    // A program that could not be started at all never exits.
    if (child.pid !== undefined) {
      child.kill("SIGKILL");
      await exited;
    }
    throw error;
  }
  return {
    line,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
      return exited;
    },
  };
}
