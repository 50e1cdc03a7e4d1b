// The page's fixed data.
export { demoState } from "./demoState";
