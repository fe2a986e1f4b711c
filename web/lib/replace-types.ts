// The document of a replacement project as the pages read and write it. The native core reads it
// strictly and stores it; absent optional keys are left out (never sent as undefined).

export interface ImportedClip {
  id: string;
  name: string;
  frames: number;
  width: number;
  height: number;
  cuts: number[];
}

export type Box = [number, number, number, number];

export interface Mark {
  frame: number;
  person?: number;
  track?: number;
  automatic?: boolean;
  box: Box;
}

export interface ShotSelection {
  end: number;
  marks: Mark[];
}

export interface ReplacementPerson {
  id?: string;
  name: string;
  characterId?: string | null;
}

export interface Submission {
  id: string;
  duration: number;
  price: number;
  matchSourceDuration?: boolean;
}

export interface ProjectTask {
  id: string;
  status: string;
  error?: string | null;
  matchSourceDuration?: boolean;
  localResult?: boolean;
  resultFrames?: number;
}

/** A cloud task as the cloud service and submit_replacement_video answer it. */
export interface CloudTask {
  id: string;
  status: string;
  error?: string | null;
}

export interface SegmentRequest {
  id: string;
  duration: number;
  price: number;
}

export interface ReplacementSegment {
  start: number;
  end: number;
  request?: SegmentRequest | null;
  task?: CloudTask | null;
  cachedTask?: string | null;
  error?: string | null;
}

export interface ReplacementBatch {
  id: string;
  segments: ReplacementSegment[];
  paused?: boolean;
}

export interface ProjectDraft {
  clip: ImportedClip;
  shots: ShotSelection[];
  people: ReplacementPerson[];
  depthVersion?: string;
  duration: number;
  submission?: Submission;
  task?: ProjectTask;
  batch?: ReplacementBatch;
}

/** The answer of get_replacement_project. */
export interface ReplacementProject {
  name: string;
  draft: ProjectDraft | null;
  sourceAvailable: boolean;
}

/** A planned window of a long video: frames [start, end). */
export interface PlannedSegment {
  start: number;
  end: number;
  generate: boolean;
}

/** Prices of the signed-in account: by whole seconds, and per second. */
export interface ReplacementPrices {
  table: { seconds: number; price: number }[];
  per_second: number | null;
}
