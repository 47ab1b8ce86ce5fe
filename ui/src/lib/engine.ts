/** What runs the network (docs/bridge.md), as `process` names it. */
export type Engine = "onednn" | "opencv";

/** The back end's engine when `process` names none. */
export const DEFAULT_ENGINE: Engine = "onednn";

/** The settings dialog's choices, in the order shown. */
export const ENGINE_CHOICES: readonly { value: Engine; label: string }[] = [
  { value: "onednn", label: "oneDNN (default, faster)" },
  { value: "opencv", label: "OpenCV (reference numbers)" },
];
