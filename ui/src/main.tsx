import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { prepareBridge } from "./bridge";
import "./styles.css";

const root = document.getElementById("root");
if (!root) throw new Error("Root element #root introuvable");

void prepareBridge().then(() => {
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
});
