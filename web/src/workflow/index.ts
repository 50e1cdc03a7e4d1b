// The page's workflow records: definitions, runs and their checkpoints, as the backend reads and
// answers them. runtime/ checks every one that crosses the boundary.
export * from "./types";
