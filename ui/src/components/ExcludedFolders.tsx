/** The drive folders left out of the mirror, each marked "non synchronisé". */
export function ExcludedFolders({ folders }: { folders: string[] }) {
  if (folders.length === 0) return null;
  return (
    <ul className="excluded" aria-label="Dossiers laissés de côté">
      {folders.map((folder) => (
        <li key={folder} className="excluded-folder">
          <span className="excluded-path" title={folder}>
            {folder}
          </span>
          <span className="excluded-note">non synchronisé</span>
        </li>
      ))}
    </ul>
  );
}
