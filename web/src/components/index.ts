// The deck's presentation pieces: the response renderer, the conversation image gallery and the
// two glyph sets.
export { CodexResponse, LONG_RESPONSE_CHARACTERS, type CodexResponseProps } from "./CodexResponse";
export {
  inlineRuns,
  parseMarkdown,
  safeLinkTarget,
  visibleMarkdown,
  type InlineRun,
  type ListItem,
  type MarkdownBlock,
  type SafeLink,
} from "./markdown";
export {
  ConversationImageGallery,
  imageTypeLabel,
  type ConversationImageGalleryProps,
  type ConversationImageLoader,
} from "./ConversationImageGallery";
export { MicroKeyGlyph, type MicroKeyGlyphName, type MicroKeyGlyphProps } from "./MicroKeyGlyph";
export { Icon, type IconProps } from "./Icon";
