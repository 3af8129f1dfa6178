// The injected script's entry: runs once, at document start, before the page's script.
import { installShell } from "./shell";

installShell(window);
