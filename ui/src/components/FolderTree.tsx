import { useCallback, useEffect, useState } from "react";
import { listSubfolders } from "../bridge";
import { errorText } from "../errors";
import type { DriveFolder } from "../types";
import { isWithin } from "./settingsForm";

type Listing =
  | { state: "loading" }
  | { state: "loaded"; folders: DriveFolder[] }
  | { state: "failed"; message: string };

export const LIST_FAILED = "Ce dossier n'a pas pu être lu.";

interface TreeProps {
  /** The zone: its folders are the tree's first level. */
  zone: string;
  excluded: string[];
  disabled: boolean;
  /** A folder's box changed: `leftOut` is true when it was unticked. */
  onToggle: (folder: string, leftOut: boolean) => void;
}

/**
 * The zone's folders with a box each, ticked when the folder is mirrored. A level is asked of the
 * drive only when it is opened; a folder inside one that is left out is left out with it.
 */
export function FolderTree({ zone, excluded, disabled, onToggle }: TreeProps) {
  const [listings, setListings] = useState<Record<string, Listing>>({});
  const [open, setOpen] = useState<string[]>([]);

  // A level with no listing yet shows as being read: only the answer changes the state.
  const load = useCallback((folder: string) => {
    listSubfolders(folder).then(
      (folders) => setListings((all) => ({ ...all, [folder]: { state: "loaded", folders } })),
      (failure) =>
        setListings((all) => ({
          ...all,
          [folder]: { state: "failed", message: errorText(failure, LIST_FAILED) },
        })),
    );
  }, []);

  useEffect(() => load(zone), [zone, load]);

  const toggleOpen = (folder: string) => {
    if (open.includes(folder)) {
      setOpen(open.filter((path) => path !== folder));
      return;
    }
    setOpen([...open, folder]);
    const listing = listings[folder];
    if (listing && listing.state !== "failed") return;
    setListings((all) => ({ ...all, [folder]: { state: "loading" } }));
    load(folder);
  };

  const level = (parent: string) => {
    const listing = listings[parent];
    if (!listing || listing.state === "loading")
      return <p className="tree-note">Lecture du dossier…</p>;
    if (listing.state === "failed")
      return (
        <p className="tree-note error" role="alert">
          {listing.message}
        </p>
      );
    if (listing.folders.length === 0)
      return (
        <p className="tree-note">{parent === zone ? "Aucun dossier." : "Aucun sous-dossier."}</p>
      );
    return (
      <ul className="tree-level">
        {listing.folders.map((folder) => {
          const self = excluded.includes(folder.path);
          const byParent = excluded.some(
            (path) => path !== folder.path && isWithin(folder.path, path),
          );
          const expanded = open.includes(folder.path);
          return (
            <li key={folder.path} className="tree-item">
              <div className="tree-row">
                <button
                  type="button"
                  className="tree-toggle"
                  aria-expanded={expanded}
                  aria-label={`${expanded ? "Replier" : "Déplier"} ${folder.name}`}
                  onClick={() => toggleOpen(folder.path)}
                >
                  {expanded ? "▾" : "▸"}
                </button>
                <label className={self || byParent ? "tree-label left-out" : "tree-label"}>
                  <input
                    type="checkbox"
                    checked={!self && !byParent}
                    disabled={disabled || byParent}
                    data-path={folder.path}
                    onChange={(event) => onToggle(folder.path, !event.target.checked)}
                  />
                  <span className="tree-name">{folder.name}</span>
                </label>
                {self ? <span className="tree-tag">non synchronisé</span> : null}
              </div>
              {expanded ? level(folder.path) : null}
            </li>
          );
        })}
      </ul>
    );
  };

  return <div className="tree">{level(zone)}</div>;
}
