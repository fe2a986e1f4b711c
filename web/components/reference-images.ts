// Reference images of the forms: which files are accepted, how a list of sources changes, and how
// the sources become the base64 data URLs the native commands take (main reference first).

export const REFERENCE_IMAGE_TYPES = ["image/jpeg", "image/png", "image/webp"] as const;
export type ReferenceImageType = (typeof REFERENCE_IMAGE_TYPES)[number];

export const MAX_REFERENCE_IMAGES = 3;
export const MAX_REFERENCE_IMAGE_BYTES = 10 * 1024 * 1024;
export const REFERENCE_IMAGE_ACCEPT = "image/jpeg,image/png,image/webp,.jpg,.jpeg,.png,.webp";

export const WRONG_REFERENCE_FILE = "请选择单张不超过 10 MB 的 JPG、PNG 或 WebP 图片";
export const UNSUPPORTED_REFERENCE_TYPE = "参考图仅支持 JPG、PNG 或 WebP";
export const REFERENCE_READ_FAILED = "读取参考图失败，请重新选择";

/** A stored image as a data URL text, or a file chosen in this page. */
export type ReferenceSource = string | File;

export type ReferenceMode = "clothing" | "standalone" | "product";

export interface ReferenceModeTexts {
  noun: string;
  label(count: number): string;
  tooMany: string;
  hint: string;
}

export const REFERENCE_MODES: Record<ReferenceMode, ReferenceModeTexts> = {
  clothing: {
    noun: "服饰参考图",
    label: (count) => `服饰参考图（可选，${count} / 3）`,
    tooMany: "最多上传 3 张服饰参考图",
    hint: "上传同款服饰的不同角度。人物外貌以文字描述为准。",
  },
  standalone: {
    noun: "参考图",
    label: (count) => `参考图（可选，${count} / 3）`,
    tooMany: "最多上传 3 张参考图",
    hint: "添加参考图后按图生图生成。",
  },
  product: {
    noun: "参考图",
    label: (count) => `参考图（${count} / 3）`,
    tooMany: "最多上传 3 张产品参考图",
    hint: "画面有多个商品时，请先裁出目标产品。",
  },
};

export function referenceMode(clothing: boolean, standalone: boolean): ReferenceMode {
  if (clothing) return "clothing";
  return standalone ? "standalone" : "product";
}

/** The accepted type of a chosen file, from its own type or, when it has none, its name; else undefined. */
export function referenceImageType(file: { type: string; name: string }): ReferenceImageType | undefined {
  const type = file.type;
  if ((REFERENCE_IMAGE_TYPES as readonly string[]).includes(type)) return type as ReferenceImageType;
  if (type === "image/jpg" || type === "image/pjpeg") return "image/jpeg";
  if (type !== "" && type !== "application/octet-stream") return undefined;
  const name = file.name.toLowerCase();
  if (name.endsWith(".jpg") || name.endsWith(".jpeg")) return "image/jpeg";
  if (name.endsWith(".png")) return "image/png";
  if (name.endsWith(".webp")) return "image/webp";
  return undefined;
}

/**
 * The list after choosing `files`: the present sources followed by the files, or the text of the
 * error toast when they are too many or one of them is not an accepted image of 1 byte to 10 MB.
 */
export function addChosenFiles(
  sources: readonly ReferenceSource[],
  files: readonly File[],
  mode: ReferenceMode,
): { sources: ReferenceSource[] } | { error: string } {
  if (sources.length + files.length > MAX_REFERENCE_IMAGES) return { error: REFERENCE_MODES[mode].tooMany };
  const wrong = files.some((file) => referenceImageType(file) === undefined || file.size <= 0 || file.size > MAX_REFERENCE_IMAGE_BYTES);
  if (wrong) return { error: WRONG_REFERENCE_FILE };
  return { sources: [...sources, ...files] };
}

/** The list with the source at `index` first and the others after it in their order. */
export function withPrimary<T>(sources: readonly T[], index: number): T[] {
  const chosen = sources[index];
  if (chosen === undefined) return [...sources];
  return [chosen, ...sources.filter((_, i) => i !== index)];
}

/** The list without the source at `index`. */
export function withoutSource<T>(sources: readonly T[], index: number): T[] {
  return sources.filter((_, i) => i !== index);
}

function readAsDataUrl(blob: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      if (typeof reader.result === "string") resolve(reader.result);
      else reject(new Error(REFERENCE_READ_FAILED));
    };
    reader.onerror = () => reject(new Error(REFERENCE_READ_FAILED));
    reader.onabort = () => reject(new Error(REFERENCE_READ_FAILED));
    try {
      reader.readAsDataURL(blob);
    } catch {
      reject(new Error(REFERENCE_READ_FAILED));
    }
  });
}

/** The data URL texts of the sources, in their order; one failure fails the whole call. */
export function readReferenceSources(sources: readonly ReferenceSource[]): Promise<string[]> {
  return Promise.all(
    sources.map(async (source) => {
      if (typeof source === "string") return source;
      const type = referenceImageType(source);
      if (type === undefined) throw new Error(UNSUPPORTED_REFERENCE_TYPE);
      const blob = type === source.type ? source : new Blob([source], { type });
      return readAsDataUrl(blob);
    }),
  );
}
