// The language the next recognition listens for.
const TAG = /^[A-Za-z]{2,3}(-[A-Za-z0-9]{2,8})*$/;

function normalise(tag: string): string | null {
  const text = tag.trim().replace(/_/g, "-");
  return text !== "" && TAG.test(text) ? text : null;
}

function browserLanguages(): readonly string[] {
  const list: unknown = typeof navigator !== "undefined" ? navigator.languages : undefined;
  return Array.isArray(list) ? list.filter((entry): entry is string => typeof entry === "string") : [];
}

function browserLanguage(): string {
  return typeof navigator !== "undefined" && typeof navigator.language === "string" ? navigator.language : "";
}

export function preferredSpeechLanguage(
  languages: readonly string[] = browserLanguages(),
  language: string = browserLanguage(),
): string {
  const entries: string[] = [];
  for (const candidate of [...languages, language]) {
    const tag = normalise(candidate);
    if (tag !== null && !entries.includes(tag)) {
      entries.push(tag);
    }
  }
  const primary = entries[0] ?? "en-US";
  const [primaryLanguage = "", region = ""] = primary.split("-");
  // Korean speakers often keep an English interface with a Korean region; they dictate in Korean.
  if (region.toUpperCase() === "KR" && primaryLanguage.toLowerCase() !== "ko") {
    return entries.find((entry) => entry.split("-")[0]!.toLowerCase() === "ko") ?? "ko-KR";
  }
  return primary;
}
