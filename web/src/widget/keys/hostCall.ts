// A call into the deck's host: it may answer at once or later, and the deck asks only whether it
// went through, because what the host says when it refuses is its own.
export type HostCall<T = unknown> = Promise<T> | T;

export async function settled(call: () => HostCall): Promise<boolean> {
  try {
    await call();
    return true;
  } catch {
    return false;
  }
}
