import type { ReactNode } from "react";
import { HouseMark } from "./HouseMark";

/** The frame of the loading, pairing and set-up screens: one centred card led by the mark. */
export function Card({ children }: { children: ReactNode }) {
  return (
    <main className="shell">
      <section className="card">
        <div className="mark" aria-hidden="true">
          <HouseMark />
        </div>
        {children}
      </section>
    </main>
  );
}
