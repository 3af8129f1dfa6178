import { useState } from "react";
import { byteText } from "../format";
import type { ConflictCopy, KeepVersion } from "../types";

/** The last name of a drive path. */
export function fileName(path: string): string {
  return path.slice(path.lastIndexOf("/") + 1);
}

/** "1 conflit à régler", "3 conflits à régler". */
export function conflictCountText(count: number): string {
  return `${count} ${count === 1 ? "conflit" : "conflits"} à régler`;
}

/**
 * The name "Garder les deux" offers for the copy: the original's name with the copy's device
 * before its extension ("Relevé (version Portable).pdf"); a leading "." starts no extension.
 */
export function suggestedName(copy: ConflictCopy): string {
  const name = fileName(copy.originalPath);
  const label = copy.device.trim() === "" ? "autre version" : `version ${copy.device.trim()}`;
  const dot = name.lastIndexOf(".");
  if (dot <= 0) return `${name} (${label})`;
  return `${name.slice(0, dot)} (${label})${name.slice(dot)}`;
}

/** Whether a name can be given to the copy: one plain name, without "/". */
export function plainName(name: string): boolean {
  const trimmed = name.trim();
  return trimmed !== "" && trimmed !== "." && trimmed !== ".." && !trimmed.includes("/");
}

const when = new Intl.DateTimeFormat("fr-FR", {
  day: "2-digit",
  month: "2-digit",
  year: "numeric",
  hour: "2-digit",
  minute: "2-digit",
});

/** "MacBook · 05/03/2026 14:07 · 12,0 Ko": where and when the copy was set aside, its size. */
export function copyFacts(copy: ConflictCopy): string {
  const parts = [copy.device, when.format(new Date(copy.time * 1000)), byteText(copy.size)];
  return parts.filter((part) => part !== "").join(" · ");
}

export interface ConflictsPanelProps {
  conflicts: ConflictCopy[];
  /** Another action is under way: the answers wait (opening does not). */
  disabled: boolean;
  onResolve: (copy: ConflictCopy, keep: KeepVersion, name?: string) => void;
  /** Shows the drive path's file in its folder. */
  onOpen: (path: string) => void;
}

interface ConflictVersionProps {
  /** What this version is: "Copie de conflit" or "Original". */
  role: string;
  /** Its drive path. */
  path: string;
  /** Where, when and how large, when known. */
  facts?: string;
  /** The answer that keeps this version. */
  keepLabel: string;
  disabled: boolean;
  onOpen: (path: string) => void;
  onKeep: () => void;
}

/** One of the two versions of a conflict: its name, "Ouvrir", and the answer that keeps it. */
function ConflictVersion({
  role,
  path,
  facts,
  keepLabel,
  disabled,
  onOpen,
  onKeep,
}: ConflictVersionProps) {
  const name = fileName(path);
  return (
    <div className="conflict-version">
      <div className="conflict-file">
        <span className="conflict-role">{role}</span>
        <span className="conflict-name" title={name}>
          {name}
        </span>
        {facts !== undefined ? <span className="conflict-facts">{facts}</span> : null}
      </div>
      <button
        type="button"
        className="ghost"
        aria-label={`Ouvrir ${name}`}
        title="Montre le fichier dans son dossier"
        onClick={() => onOpen(path)}
      >
        Ouvrir
      </button>
      <button type="button" className="ghost" disabled={disabled} onClick={onKeep}>
        {keepLabel}
      </button>
    </div>
  );
}

function ConflictItem({
  copy,
  disabled,
  onResolve,
  onOpen,
}: Omit<ConflictsPanelProps, "conflicts"> & { copy: ConflictCopy }) {
  // The name being given to the copy while "Garder les deux" asks for it.
  const [naming, setNaming] = useState<string | null>(null);
  return (
    <li className="conflict-item">
      <p className="conflict-original-path" title={copy.originalPath}>
        {copy.originalPath}
      </p>
      <ConflictVersion
        role="Copie de conflit"
        path={copy.path}
        facts={copyFacts(copy)}
        keepLabel="Garder cette version"
        disabled={disabled}
        onOpen={onOpen}
        onKeep={() => onResolve(copy, "copy")}
      />
      <ConflictVersion
        role="Original"
        path={copy.originalPath}
        keepLabel="Garder l'original"
        disabled={disabled}
        onOpen={onOpen}
        onKeep={() => onResolve(copy, "original")}
      />
      {naming === null ? (
        <div className="conflict-both">
          <button
            type="button"
            className="ghost"
            disabled={disabled}
            onClick={() => setNaming(suggestedName(copy))}
          >
            Garder les deux
          </button>
        </div>
      ) : (
        <form
          className="conflict-both"
          onSubmit={(event) => {
            event.preventDefault();
            if (plainName(naming)) onResolve(copy, "both", naming.trim());
          }}
        >
          <label className="conflict-label">
            Nouveau nom de la copie
            <input
              className="conflict-input"
              value={naming}
              autoFocus
              spellCheck={false}
              onChange={(event) => setNaming(event.target.value)}
              onKeyDown={(event) => {
                if (event.key === "Escape") setNaming(null);
              }}
            />
          </label>
          <button type="submit" className="ghost" disabled={disabled || !plainName(naming)}>
            Garder les deux
          </button>
          <button type="button" className="ghost quiet" onClick={() => setNaming(null)}>
            Annuler
          </button>
        </form>
      )}
    </li>
  );
}

/**
 * The conflict copies of the folder, each beside its original, with the three answers. Nothing
 * is deleted: the version set aside goes to the trash, and the next pass carries the answer to
 * the drive.
 */
export function ConflictsPanel({ conflicts, disabled, onResolve, onOpen }: ConflictsPanelProps) {
  if (conflicts.length === 0) return null;
  return (
    <section className="conflicts" aria-labelledby="conflicts-title">
      <p id="conflicts-title" className="conflicts-title">
        {conflictCountText(conflicts.length)}
      </p>
      <p className="conflicts-lede">
        Le même fichier a changé ici et dans le coffre : les deux versions sont gardées côte à côte.
        Choisissez celle qui reste (l'autre va à la corbeille), ou gardez les deux.
      </p>
      <ul className="conflict-list" aria-label="Conflits">
        {conflicts.map((copy) => (
          <ConflictItem
            key={copy.path}
            copy={copy}
            disabled={disabled}
            onResolve={onResolve}
            onOpen={onOpen}
          />
        ))}
      </ul>
    </section>
  );
}
