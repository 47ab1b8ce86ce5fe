import "./bridge"; // defines window.__veldari before anything can call the host
import { createRoot } from "react-dom/client";
import "./index.css";
import App from "./App";

const container = document.getElementById("root");
if (container) createRoot(container).render(<App />);
