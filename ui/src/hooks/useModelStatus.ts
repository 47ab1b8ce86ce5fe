import { useEffect, useState } from "react";
import { modelStatus, type ModelStatus } from "../api";

/**
 * The model's status, asked for at once and again whenever the window gains focus (the user
 * may have installed the model meanwhile). Null until the first answer, and when the back end
 * cannot tell: a folder may be chosen then, and the run says what is wrong.
 */
export function useModelStatus(): ModelStatus | null {
  const [status, setStatus] = useState<ModelStatus | null>(null);
  useEffect(() => {
    let current = true;
    const ask = () => {
      modelStatus().then(
        (answer) => {
          if (current) setStatus(answer);
        },
        (err) => {
          console.warn("model_status failed", err);
          if (current) setStatus(null);
        },
      );
    };
    ask();
    window.addEventListener("focus", ask);
    return () => {
      current = false;
      window.removeEventListener("focus", ask);
    };
  }, []);
  return status;
}
