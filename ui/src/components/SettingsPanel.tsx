import { useEffect, useId, useState } from "react";
import {
  getAutostart,
  getSyncOptions,
  listExcludedFolders,
  setAutostart,
  setExcludedFolders,
  setNotifications,
  setSyncOptions,
} from "../bridge";
import { ACTION_FAILED, errorText, pageError, type PageError } from "../errors";
import { householdLine } from "../screen";
import type { Session } from "../types";
import { ErrorLine } from "./ErrorLine";
import { FolderTree } from "./FolderTree";
import { HouseMark } from "./HouseMark";
import {
  checkForm,
  type FieldErrors,
  type FieldName,
  optionFields,
  sameFolders,
  type SettingsForm,
  toggleExcluded,
} from "./settingsForm";

export const SAVED = "Réglages enregistrés.";
export const LOAD_FAILED = "Les réglages n'ont pas pu être lus.";

interface SettingsPanelProps {
  session: Session;
  setSession: (session: Session) => void;
  onClose: () => void;
}

type Loaded =
  | { state: "loading" }
  | { state: "failed"; error: PageError }
  | { state: "ready"; autostartNote: string | null };

/** What was last saved (or read), to send only what changed. */
interface Saved {
  autostart: boolean | null;
  excluded: string[];
}

function Toggle({
  name,
  label,
  hint,
  checked,
  disabled,
  onChange,
}: {
  name: string;
  label: string;
  hint?: string | null;
  checked: boolean;
  disabled: boolean;
  onChange: (checked: boolean) => void;
}) {
  return (
    <label className="setting toggle">
      <input
        type="checkbox"
        name={name}
        checked={checked}
        disabled={disabled}
        onChange={(event) => onChange(event.target.checked)}
      />
      <span className="setting-text">
        <span className="setting-label">{label}</span>
        {hint ? <span className="setting-hint">{hint}</span> : null}
      </span>
    </label>
  );
}

function NumberField({
  name,
  label,
  hint,
  unit,
  placeholder,
  value,
  error,
  disabled,
  onChange,
}: {
  name: FieldName;
  label: string;
  hint: string;
  unit: string;
  placeholder?: string;
  value: string;
  error: string | undefined;
  disabled: boolean;
  onChange: (value: string) => void;
}) {
  const id = useId();
  return (
    <div className="setting field">
      <label className="setting-text" htmlFor={id}>
        <span className="setting-label">{label}</span>
        <span className="setting-hint" id={`${id}-hint`}>
          {hint}
        </span>
      </label>
      <span className="field-input">
        <input
          id={id}
          name={name}
          type="text"
          inputMode="numeric"
          value={value}
          placeholder={placeholder}
          disabled={disabled}
          aria-invalid={error !== undefined}
          aria-describedby={error ? `${id}-error` : `${id}-hint`}
          onChange={(event) => onChange(event.target.value)}
        />
        <span className="field-unit">{unit}</span>
      </span>
      {error ? (
        <p className="error field-error" id={`${id}-error`} role="alert">
          {error}
        </p>
      ) : null}
    </div>
  );
}

/**
 * "Réglages": notifications, start at login, the network, the folders left out, the deletion
 * guard and the transfers at once. Reads them when it opens; "Enregistrer" checks the fields,
 * then sends what changed, and says it was saved or shows the command's error.
 */
export function SettingsPanel({ session, setSession, onClose }: SettingsPanelProps) {
  const [loaded, setLoaded] = useState<Loaded>({ state: "loading" });
  const [form, setForm] = useState<SettingsForm | null>(null);
  const [saved, setSaved] = useState<Saved>({ autostart: null, excluded: [] });
  const [errors, setErrors] = useState<FieldErrors>({});
  const [saving, setSaving] = useState(false);
  const [result, setResult] = useState<{ saved: true } | { error: PageError } | null>(null);

  useEffect(() => {
    let live = true;
    Promise.all([
      getSyncOptions(),
      listExcludedFolders(),
      getAutostart().then(
        (enabled) => ({ enabled, note: null }),
        (failure: unknown) => ({
          enabled: null,
          note: errorText(failure, "Le démarrage à l'ouverture de session n'est pas disponible."),
        }),
      ),
    ]).then(
      ([options, excluded, autostart]) => {
        if (!live) return;
        setForm({
          notifications: session.notifications ?? true,
          autostart: autostart.enabled,
          excluded,
          ...optionFields(options),
        });
        setSaved({ autostart: autostart.enabled, excluded });
        setLoaded({ state: "ready", autostartNote: autostart.note });
      },
      (failure: unknown) => {
        if (live) setLoaded({ state: "failed", error: pageError(failure, LOAD_FAILED) });
      },
    );
    return () => {
      live = false;
    };
    // The panel reads the settings once, when it opens.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const change = (patch: Partial<SettingsForm>) => {
    setForm((current) => (current ? { ...current, ...patch } : current));
    setResult(null);
  };

  const save = async () => {
    if (!form) return;
    const checked = checkForm(form);
    setErrors(checked.ok ? {} : checked.errors);
    setResult(null);
    if (!checked.ok) return;
    setSaving(true);
    try {
      const options = await setSyncOptions(checked.options);
      setForm((current) => (current ? { ...current, ...optionFields(options) } : current));
      if (form.notifications !== (session.notifications ?? true)) {
        setSession(await setNotifications(form.notifications));
      }
      if (form.autostart !== null && form.autostart !== saved.autostart) {
        const enabled = await setAutostart(form.autostart);
        setSaved((last) => ({ ...last, autostart: enabled }));
        setForm((current) => (current ? { ...current, autostart: enabled } : current));
      }
      if (!sameFolders(form.excluded, saved.excluded)) {
        const excluded = await setExcludedFolders(form.excluded);
        setSaved((last) => ({ ...last, excluded }));
        setForm((current) => (current ? { ...current, excluded } : current));
      }
      setResult({ saved: true });
    } catch (failure) {
      setResult({ error: pageError(failure, ACTION_FAILED) });
    } finally {
      setSaving(false);
    }
  };

  const zone = session.syncZone ?? "";
  return (
    <main className="shell wide">
      <section className="panel settings" aria-labelledby="settings-title">
        <header className="head">
          <div className="mark small" aria-hidden="true">
            <HouseMark />
          </div>
          <div className="head-text">
            <p className="kicker">{householdLine(session)}</p>
            <h1 className="title" id="settings-title">
              Réglages
            </h1>
          </div>
          <button type="button" className="ghost quiet" onClick={onClose}>
            Retour
          </button>
        </header>

        {loaded.state === "loading" ? (
          <p className="lede" role="status">
            Chargement des réglages…
          </p>
        ) : null}
        {loaded.state === "failed" ? <ErrorLine error={loaded.error} /> : null}

        {loaded.state === "ready" && form ? (
          <form
            className="settings-form"
            noValidate
            onSubmit={(event) => {
              event.preventDefault();
              void save();
            }}
          >
            <fieldset className="settings-group">
              <legend className="kicker">Général</legend>
              <Toggle
                name="notifications"
                label="Notifications"
                hint="Signaler les fichiers reçus, les conflits et les erreurs."
                checked={form.notifications}
                disabled={saving}
                onChange={(notifications) => change({ notifications })}
              />
              <Toggle
                name="autostart"
                label="Démarrer à l'ouverture de session"
                hint={loaded.autostartNote ?? "Ombrix se lance avec votre session."}
                checked={form.autostart === true}
                disabled={saving || form.autostart === null}
                onChange={(autostart) => change({ autostart })}
              />
            </fieldset>

            <fieldset className="settings-group">
              <legend className="kicker">Réseau</legend>
              <Toggle
                name="pauseOnMetered"
                label="Suspendre sur une connexion limitée"
                hint="Par exemple le partage de connexion d'un téléphone."
                checked={form.pauseOnMetered}
                disabled={saving}
                onChange={(pauseOnMetered) => change({ pauseOnMetered })}
              />
              <NumberField
                name="maxDownloadKiBps"
                label="Limite de réception"
                hint="Vide : sans limite."
                unit="Ko/s"
                placeholder="sans limite"
                value={form.maxDownloadKiBps}
                error={errors.maxDownloadKiBps}
                disabled={saving}
                onChange={(maxDownloadKiBps) => change({ maxDownloadKiBps })}
              />
              <NumberField
                name="maxUploadKiBps"
                label="Limite d'envoi"
                hint="Vide : sans limite."
                unit="Ko/s"
                placeholder="sans limite"
                value={form.maxUploadKiBps}
                error={errors.maxUploadKiBps}
                disabled={saving}
                onChange={(maxUploadKiBps) => change({ maxUploadKiBps })}
              />
            </fieldset>

            <fieldset className="settings-group">
              <legend className="kicker">Dossiers synchronisés</legend>
              <p className="setting-hint tree-intro">
                Décochez un dossier pour le laisser de côté : s'il est déjà sur cet ordinateur, sa
                copie reste en place mais n'est plus synchronisée, dans un sens comme dans l'autre.
              </p>
              {zone ? (
                <FolderTree
                  zone={zone}
                  excluded={form.excluded}
                  disabled={saving}
                  onToggle={(folder, leftOut) =>
                    change({ excluded: toggleExcluded(form.excluded, folder, leftOut) })
                  }
                />
              ) : null}
            </fieldset>

            <fieldset className="settings-group">
              <legend className="kicker">Sécurité et transferts</legend>
              <NumberField
                name="deletionGuardPercent"
                label="Seuil de suppression"
                hint="Au-delà de cette part des fichiers supprimés d'un coup, Ombrix attend votre accord."
                unit="%"
                value={form.deletionGuardPercent}
                error={errors.deletionGuardPercent}
                disabled={saving}
                onChange={(deletionGuardPercent) => change({ deletionGuardPercent })}
              />
              <NumberField
                name="transferConcurrency"
                label="Transferts simultanés"
                hint="De 1 à 16 fichiers à la fois."
                unit="fichiers"
                value={form.transferConcurrency}
                error={errors.transferConcurrency}
                disabled={saving}
                onChange={(transferConcurrency) => change({ transferConcurrency })}
              />
            </fieldset>

            <div className="actions">
              <button type="submit" className="cta" disabled={saving}>
                {saving ? "Enregistrement…" : "Enregistrer"}
              </button>
              <button type="button" className="ghost" onClick={onClose}>
                Retour au tableau de bord
              </button>
            </div>
            {result && "saved" in result ? (
              <p className="confirm" role="status">
                {SAVED}
              </p>
            ) : null}
            {result && "error" in result ? <ErrorLine error={result.error} /> : null}
          </form>
        ) : null}
      </section>
    </main>
  );
}
