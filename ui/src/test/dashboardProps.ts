import { vi } from "vitest";
import type { DashboardProps } from "../components/DashboardScreen";
import { DASHBOARD_SESSION } from "./fakeShell";

/** The dashboard's props for a connected, idle mirror with nothing under way, then `overrides`. */
export function dashboardProps(overrides: Partial<DashboardProps> = {}): DashboardProps {
  return {
    session: DASHBOARD_SESSION,
    busy: null,
    error: null,
    runAction: vi.fn(async () => {}),
    setSession: vi.fn(),
    status: { phase: "idle", message: "À jour", lastSync: 1_700_000_000 },
    progress: null,
    pass: null,
    activity: [],
    held: [],
    refreshHeld: vi.fn(),
    showHeld: vi.fn(),
    conflicts: [],
    refreshConflicts: vi.fn(),
    ...overrides,
  };
}
