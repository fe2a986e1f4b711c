// The programs and the data behind the replacement benchmark: the cloud stand-in and the headless host
// (whose picture uploads go to the stand-in), a signed-in account, the clips (made once by FFmpeg from
// a test pattern and kept in a folder of the temporary directory, so that later runs reuse them) and
// replacement projects whose drafts are written through native commands sent straight to the host:
// the clip imported through the host's file dialog queue, then shots and marks saved with
// save_replacement_project, and for a batch a person and the grey preview as well.
//
// The import normalises a clip to 1280×720 at high quality and has the model worker analyse every
// frame: about half a minute per minute of video here, so an hour of video cannot be imported in a
// benchmark run. `placeClip` therefore puts a clip into the host's data folder the way an import
// leaves it (source.mp4 at the working size, clip.json), from a working file made once by FFmpeg.
import { execFileSync } from "node:child_process";
import { randomUUID } from "node:crypto";
import { copyFileSync, existsSync, linkSync, mkdirSync, renameSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

export { startPrograms } from "./workspace-seed.mjs";

export const FPS = 24;

/** Where the clips are kept between runs (BENCH_MEDIA_DIR to choose another folder). */
export const MEDIA_DIR = process.env.BENCH_MEDIA_DIR ?? path.join(tmpdir(), "drawlark-bench-replacement");

/**
 * A 320×180 clip of `seconds` seconds of FFmpeg's testsrc2 pattern at 24 fps, small and cheap to seek
 * (a key frame every two seconds, strong compression), made once and then taken from MEDIA_DIR.
 */
export function benchClip(seconds) {
  mkdirSync(MEDIA_DIR, { recursive: true });
  const file = path.join(MEDIA_DIR, `clip-${seconds}s.mp4`);
  if (existsSync(file)) return file;
  const partial = `${file}.part`;
  execFileSync(
    "ffmpeg",
    [
      "-v",
      "error",
      "-y",
      "-f",
      "lavfi",
      "-i",
      `testsrc2=size=320x180:rate=${FPS}:duration=${seconds}`,
      "-c:v",
      "libx264",
      "-preset",
      "veryfast",
      "-crf",
      "40",
      "-g",
      "48",
      "-pix_fmt",
      "yuv420p",
      "-f",
      "mp4",
      partial,
    ],
    { stdio: ["ignore", "ignore", "inherit"] },
  );
  renameSync(partial, file);
  return file;
}

/**
 * `benchClip(seconds)` at the import's working size, 1280×720 (a key frame every 250 frames, as the
 * import's encoder leaves them), made once; a faster, lighter encoding than the import's own.
 */
export function workingClip(seconds) {
  const file = path.join(MEDIA_DIR, `working-${seconds}s.mp4`);
  if (existsSync(file)) return file;
  const source = benchClip(seconds);
  const partial = `${file}.part`;
  execFileSync(
    "ffmpeg",
    [
      "-v",
      "error",
      "-y",
      "-i",
      source,
      "-vf",
      "scale=1280:720,setsar=1",
      "-c:v",
      "libx264",
      "-preset",
      "ultrafast",
      "-crf",
      "30",
      "-pix_fmt",
      "yuv420p",
      "-threads",
      "4",
      "-movflags",
      "+faststart",
      "-f",
      "mp4",
      partial,
    ],
    { stdio: ["ignore", "ignore", "inherit"] },
  );
  renameSync(partial, file);
  return file;
}

/**
 * Puts `workingFile` (a clip of `seconds` seconds at 1280×720) into the host's data folder as an
 * imported clip named `name`, as the import publishes one; resolves with the clip.
 */
export function placeClip(programs, workingFile, seconds, name) {
  const id = randomUUID();
  const folder = path.join(programs.dataDir, "accounts", programs.userId, "video-replacement", id);
  mkdirSync(folder, { recursive: true });
  // A hard link: the same bytes without a copy of a gigabyte (a copy where links cannot be made).
  try {
    linkSync(workingFile, path.join(folder, "source.mp4"));
  } catch {
    copyFileSync(workingFile, path.join(folder, "source.mp4"));
  }
  execFileSync("ffmpeg", ["-v", "error", "-y", "-i", workingFile, "-frames:v", "1", "-q:v", "4", path.join(folder, "cover.jpg")], {
    stdio: ["ignore", "ignore", "inherit"],
  });
  const clip = { id, name, frames: seconds * FPS, width: 1280, height: 720, cuts: [0] };
  writeFileSync(path.join(folder, "clip.json"), JSON.stringify(clip));
  return clip;
}

/** A 400×600 JPEG of a person stand-in (the people picker takes pictures through the file dialog). */
export function personPicture() {
  mkdirSync(MEDIA_DIR, { recursive: true });
  const file = path.join(MEDIA_DIR, "person-400x600.jpg");
  if (!existsSync(file))
    execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=400x600", "-frames:v", "1", file], {
      stdio: ["ignore", "ignore", "inherit"],
    });
  return file;
}

/** Imports `clipPath` through the host's dialog; resolves with the clip and the seconds the import took. */
export async function importClip(programs, clipPath) {
  const started = Date.now();
  await programs.dialog([clipPath]);
  const clip = await programs.native("import_replacement_video", {});
  if (!clip || !clip.id) throw new Error(`the import of ${clipPath} gave no clip`);
  return { clip, seconds: (Date.now() - started) / 1000 };
}

/** A box a little different for every shot, in fractions of the picture. */
const boxOf = (n) => [0.2 + (n % 5) * 0.02, 0.15, 0.55 + (n % 5) * 0.02, 0.9];

/**
 * `count` shots of even length over the clip's frames, `marked` of them (spread over the clip) with
 * a box of the first person on their first frame.
 */
export function evenShots(frames, count, marked) {
  const shots = [];
  let previous = -1;
  for (let n = 0; n < count; n++) {
    const start = Math.round((frames * n) / count);
    const end = n === count - 1 ? frames : Math.round((frames * (n + 1)) / count);
    const band = Math.floor(((n + 1) * marked) / count);
    const mark = band !== previous && band > 0 ? [{ frame: start, person: 1, track: 1, automatic: true, box: boxOf(n) }] : [];
    previous = band;
    shots.push({ end, marks: mark });
  }
  return shots;
}

/** A replacement project named `name` holding `clip` cut into `shots`. */
export async function seedReplacement(programs, name, clip, shots) {
  const project = await programs.native("create_project", { body: { name, type: "replacement" } });
  const draft = { clip, shots, people: [], duration: Math.min(15, Math.round(clip.frames / FPS)) };
  await programs.native("save_replacement_project", { projectId: project.id, draft });
  return { id: project.id, draft };
}

/**
 * Gives the project's draft one person (a 400×600 picture through the dialog) and the grey preview
 * of its marked shots, as the page has them before a batch; resolves with the saved draft.
 */
export async function prepareForBatch(programs, projectId, draft) {
  await programs.dialog([personPicture()]);
  const people = await programs.native("select_replacement_people", { projectId, characterIds: null });
  if (!Array.isArray(people) || people.length !== 1) throw new Error(`select_replacement_people gave ${JSON.stringify(people)}`);
  const operationId = randomUUID();
  await programs.native("prepare_replacement_video", { draftId: draft.clip.id, shots: draft.shots, personCount: 1, operationId });
  const prepared = { ...draft, people, depthVersion: operationId };
  await programs.native("save_replacement_project", { projectId, draft: prepared });
  return prepared;
}
