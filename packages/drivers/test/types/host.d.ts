// The few host globals the example uses, so that the type check needs no
// declarations of the host beyond the package's own.
declare const console: { log(...values: unknown[]): void };
declare const process: { exit(code?: number): never };
declare function setTimeout(callback: () => void, ms: number): unknown;
declare function setInterval(callback: () => void, ms: number): unknown;
