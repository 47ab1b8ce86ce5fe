// The review screen's keys: one table for what each key does and for the help that lists them.

export type ReviewAction =
  | "previous"
  | "next"
  | "nextUnchecked"
  | "confirmPhoto"
  | "markEmpty"
  | "confirmSequence"
  | "emptySequence"
  | "selectNext"
  | "selectPrevious"
  | "confirmBox"
  | "rejectBox"
  | "deleteBox"
  | "category1"
  | "category2"
  | "category3"
  | "undo"
  | "redo"
  | "help"
  | "close";

/** The parts of a key press that choose an action. */
export interface KeyPress {
  key: string;
  shiftKey: boolean;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
}

interface KeyRule {
  action: ReviewAction;
  /** The keys as the help names them. */
  keys: string;
  description: string;
  /** Only in the large view; the others work on the grid too. */
  viewerOnly: boolean;
  matches: (press: KeyPress, letter: string, command: boolean) => boolean;
}

const plain = (press: KeyPress, command: boolean) => !command && !press.altKey;

const rules: KeyRule[] = [
  {
    action: "confirmPhoto",
    keys: "Space",
    description: "Confirm the photo's boxes and go to the next photo",
    viewerOnly: true,
    matches: (p, _, c) => plain(p, c) && p.key === " " && !p.shiftKey,
  },
  {
    action: "markEmpty",
    keys: "E",
    description: "Mark the photo empty (every box rejected)",
    viewerOnly: true,
    matches: (p, l, c) => plain(p, c) && l === "e" && !p.shiftKey,
  },
  {
    action: "nextUnchecked",
    keys: "N",
    description: "Go to the next unchecked photo",
    viewerOnly: false,
    matches: (p, l, c) => plain(p, c) && l === "n" && !p.shiftKey,
  },
  {
    action: "next",
    keys: "→",
    description: "Next photo",
    viewerOnly: true,
    matches: (p, _, c) => plain(p, c) && p.key === "ArrowRight",
  },
  {
    action: "previous",
    keys: "←",
    description: "Previous photo",
    viewerOnly: true,
    matches: (p, _, c) => plain(p, c) && p.key === "ArrowLeft",
  },
  {
    action: "selectNext",
    keys: "Tab",
    description: "Select the next box",
    viewerOnly: true,
    matches: (p, _, c) => plain(p, c) && p.key === "Tab" && !p.shiftKey,
  },
  {
    action: "selectPrevious",
    keys: "Shift+Tab",
    description: "Select the previous box",
    viewerOnly: true,
    matches: (p, _, c) => plain(p, c) && p.key === "Tab" && p.shiftKey,
  },
  {
    action: "confirmBox",
    keys: "C or Enter",
    description: "Confirm the selected box",
    viewerOnly: true,
    matches: (p, l, c) => plain(p, c) && !p.shiftKey && (l === "c" || p.key === "Enter"),
  },
  {
    action: "rejectBox",
    keys: "R",
    description: "Reject the selected box (nothing there)",
    viewerOnly: true,
    matches: (p, l, c) => plain(p, c) && l === "r" && !p.shiftKey,
  },
  {
    action: "deleteBox",
    keys: "Delete",
    description: "Delete the selected box (a detector's box is rejected)",
    viewerOnly: true,
    matches: (p, _, c) => plain(p, c) && (p.key === "Delete" || p.key === "Backspace"),
  },
  {
    action: "category1",
    keys: "1",
    description: "Animal: the selected box, and the boxes drawn next",
    viewerOnly: true,
    matches: (p, _, c) => plain(p, c) && p.key === "1",
  },
  {
    action: "category2",
    keys: "2",
    description: "Human: the selected box, and the boxes drawn next",
    viewerOnly: true,
    matches: (p, _, c) => plain(p, c) && p.key === "2",
  },
  {
    action: "category3",
    keys: "3",
    description: "Vehicle: the selected box, and the boxes drawn next",
    viewerOnly: true,
    matches: (p, _, c) => plain(p, c) && p.key === "3",
  },
  {
    action: "confirmSequence",
    keys: "Shift+Space",
    description: "Confirm every photo of the sequence and go to the one after it",
    viewerOnly: true,
    matches: (p, _, c) => plain(p, c) && p.key === " " && p.shiftKey,
  },
  {
    action: "emptySequence",
    keys: "Shift+E",
    description: "Mark every photo of the sequence empty",
    viewerOnly: true,
    matches: (p, l, c) => plain(p, c) && l === "e" && p.shiftKey,
  },
  {
    action: "undo",
    keys: "Ctrl+Z",
    description: "Undo",
    viewerOnly: false,
    matches: (p, l, c) => c && !p.altKey && l === "z" && !p.shiftKey,
  },
  {
    action: "redo",
    keys: "Ctrl+Shift+Z",
    description: "Redo",
    viewerOnly: false,
    matches: (p, l, c) => c && !p.altKey && ((l === "z" && p.shiftKey) || (l === "y" && !p.shiftKey)),
  },
  {
    action: "help",
    keys: "?",
    description: "Show or hide this list",
    viewerOnly: false,
    matches: (p, _, c) => plain(p, c) && p.key === "?",
  },
  {
    action: "close",
    keys: "Esc",
    description: "Close the large view (or this list)",
    viewerOnly: false,
    matches: (p, _, c) => plain(p, c) && p.key === "Escape",
  },
];

/** The action of a key press in the large view (`inViewer`) or on the grid; null for none. */
export function actionFor(press: KeyPress, inViewer: boolean): ReviewAction | null {
  const letter = press.key.length === 1 ? press.key.toLowerCase() : "";
  const command = press.ctrlKey || press.metaKey;
  for (const rule of rules) {
    if ((inViewer || !rule.viewerOnly) && rule.matches(press, letter, command)) return rule.action;
  }
  return null;
}

/** The help's list, in the table's order. */
export const keyHelp: { keys: string; description: string; viewerOnly: boolean }[] = rules.map(
  ({ keys, description, viewerOnly }) => ({ keys, description, viewerOnly }),
);

/** Whether a key press in `target` belongs to a field (a number or text being typed, a list). */
export function typingInto(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  if (target instanceof HTMLSelectElement || target instanceof HTMLTextAreaElement) return true;
  if (target instanceof HTMLInputElement) return target.type !== "range" && target.type !== "checkbox" && target.type !== "radio";
  return target.isContentEditable;
}
