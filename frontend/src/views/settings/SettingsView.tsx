import { Minus, Plus, RotateCcw, Save } from 'lucide-react';
import { useEffect, useRef, useState, type ReactNode } from 'react';

import { api, type DesktopShortcut } from '../../bridge/api';
import { saveSettings } from '../../app/save';
import { getPage, uiScaleOf, usePage } from '../../app/store';
import { errorText, isEnglishOnly } from '../../lib/format';
import { SettingsRow } from '../../shell/SettingsRow';
import { toastError, toastSuccess } from '../../shell/Toasts';
import { ViewPage } from '../../shell/ViewPage';
import { AccentPicker } from '../../theme/AccentPicker';
import { clampScale, maxScale, minScale, setTheme } from '../../theme/theme';
import { Button } from '../../ui/Button';
import { Select, type SelectOption } from '../../ui/Select';
import { useKeepFocus } from '../../ui/keepFocus';
import { Switch } from '../../ui/Switch';
import { defaultHotkey } from './hotkey';
import { HotkeyField } from './HotkeyField';
import {
  SettingsMenu,
  SettingsSkeleton,
  sections,
  settingsSubtitle,
  type SectionId,
} from './SettingsSkeleton';
import './settings.css';

const windows = __MURMEL_PLATFORM__ === 'windows';

// Words that name the user's own system.
const words = {
  microphone: windows
    ? 'System default follows Windows.'
    : "System default follows the desktop's default input.",
  whisperPath: windows ? 'Path to whisper-cli.exe.' : 'Path to whisper-cli.',
  textSize: windows ? 'Windows text size' : 'Desktop text size',
};

const defaultDevice = '__default__';

const languages = [
  { value: 'en', label: 'English' },
  { value: 'ar', label: 'Arabic' },
  { value: 'auto', label: 'Auto-detect' },
];

// The interface scale hint: the desktop's own text scale is named when it is not 1.
export function scaleHint(textScale: number): string {
  const base = 'Ctrl + scroll to zoom, Ctrl 0 to reset.';
  if (textScale === 1) return base;
  return `${base} ${words.textSize} is ${Math.round(textScale * 100)}%; 100% here ignores it.`;
}

// The silence threshold typed in the field, or null when it is not a number below 0 dB.
export function silenceValue(text: string): number | null {
  const trimmed = text.trim();
  if (trimmed === '') return null;
  const v = Number(trimmed);
  return Number.isFinite(v) && v < 0 ? v : null;
}

function Section({ id, label, children }: { id: SectionId; label: string; children: ReactNode }) {
  return (
    <section id={`settings-${id}`} className="settings-section" aria-labelledby={`settings-${id}-heading`}>
      {/* Focusable by script: the section menu moves the keyboard here. */}
      <h2 id={`settings-${id}-heading`} tabIndex={-1}>
        {label}
      </h2>
      <div className="settings-card">{children}</div>
    </section>
  );
}

type RowIds = { labelId: string; hintId: string; controlId: string };

// One row of the view: a drop-down or a switch bound to one value, or a control of its own.
type RowSpec = { label: string; hint: string } & (
  | { kind: 'select'; value: string; options: SelectOption[]; onChange: (value: string) => void }
  | { kind: 'switch'; checked: boolean; onChange: (checked: boolean) => void }
  | { kind: 'custom'; render: (ids: RowIds) => ReactNode }
);

function SettingRow({ row }: { row: RowSpec }) {
  switch (row.kind) {
    case 'select':
      return (
        <SettingsRow label={row.label} hint={row.hint}>
          {(ids) => (
            <Select
              id={ids.controlId}
              aria-labelledby={ids.labelId}
              aria-describedby={ids.hintId}
              value={row.value}
              options={row.options}
              onValueChange={row.onChange}
            />
          )}
        </SettingsRow>
      );
    case 'switch':
      return (
        <SettingsRow label={row.label} hint={row.hint} kind="switch">
          {(ids) => (
            <Switch
              id={ids.controlId}
              aria-describedby={ids.hintId}
              checked={row.checked}
              onCheckedChange={row.onChange}
            />
          )}
        </SettingsRow>
      );
    case 'custom':
      return (
        <SettingsRow label={row.label} hint={row.hint}>
          {row.render}
        </SettingsRow>
      );
  }
}

// The interface scale: "−" and "+" step by a tenth within 0.6 … 1.6, Reset goes back to 1. A
// button that disables itself at its limit hands the keyboard focus to its neighbour.
function ScaleControl({ scale }: { scale: number }) {
  const group = useRef<HTMLDivElement>(null);
  const keepFocus = useKeepFocus(group);
  return (
    <div ref={group} className="settings-inline settings-scale" onFocus={keepFocus}>
      <Button
        aria-label="Decrease interface scale"
        disabled={scale <= minScale + 0.001}
        onClick={() => void saveSettings({ uiScale: clampScale(scale - 0.1) })}
      >
        <Minus size={16} aria-hidden />
      </Button>
      <output className="settings-scale-value">{`${Math.round(scale * 100)}%`}</output>
      <Button
        aria-label="Increase interface scale"
        disabled={scale >= maxScale - 0.001}
        onClick={() => void saveSettings({ uiScale: clampScale(scale + 0.1) })}
      >
        <Plus size={16} aria-hidden />
      </Button>
      <Button
        icon={RotateCcw}
        aria-label="Reset interface scale"
        disabled={scale === 1}
        onClick={() => void saveSettings({ uiScale: 1 })}
      >
        Reset
      </Button>
    </div>
  );
}

// The offer to bind `murmel --toggle` in the desktop's own shortcut settings, where the desktop
// keeps global keys to itself.
function DesktopShortcutOffer({
  offer,
  onChange,
}: {
  offer: DesktopShortcut;
  onChange: (add: boolean) => void;
}) {
  return (
    <div className="desktop-shortcut" role="note">
      <p>
        {offer.added
          ? `The desktop shortcut ${offer.binding} runs ${offer.command}.`
          : `This desktop keeps global keys to itself. Add the hotkey as a desktop shortcut that runs ${offer.command || 'murmel --toggle'}.`}
      </p>
      <Button onClick={() => onChange(!offer.added)}>
        {offer.added ? 'Remove desktop shortcut' : 'Add desktop shortcut'}
      </Button>
    </div>
  );
}

export function SettingsView() {
  const config = usePage((s) => s.config);
  const devices = usePage((s) => s.devices);
  const textScale = usePage((s) => s.textScale);
  const theme = usePage((s) => s.theme);

  const [autostart, setAutostart] = useState({ enabled: false, stale: false });
  const [whisperText, setWhisperText] = useState('');
  const [silenceText, setSilenceText] = useState('-50');
  const [active, setActive] = useState<SectionId>('recording');
  const [offer, setOffer] = useState<DesktopShortcut | null>(null);
  const hotkeyBlock = useRef<HTMLDivElement>(null);

  const whisperPath = config?.whisperPath;
  const silenceDb = config?.silenceThresholdDb;
  // The two text fields follow the config whenever its values change (a save from elsewhere).
  const [shown, setShown] = useState<{
    whisperPath: string | undefined;
    silenceDb: number | undefined;
  } | null>(null);
  if (shown === null || shown.whisperPath !== whisperPath || shown.silenceDb !== silenceDb) {
    setShown({ whisperPath, silenceDb });
    setWhisperText(whisperPath ?? '');
    setSilenceText(silenceDb === undefined ? '-50' : String(silenceDb));
  }
  // State set after the view has gone is dropped by React; only the toast needs the guard.
  useEffect(() => {
    let alive = true;
    api.GetAutostart().then(
      (st) => {
        if (alive) setAutostart({ enabled: st.enabled, stale: st.stale });
      },
      (e: unknown) => {
        if (alive) toastError('Settings unavailable', errorText(e));
      },
    );
    return () => {
      alive = false;
    };
  }, [whisperPath, silenceDb]);

  const readOffer = () => {
    api.GetDesktopShortcut().then(setOffer, () => {});
  };
  useEffect(readOffer, []);

  const changeOffer = (add: boolean) => {
    api.SetDesktopShortcut(add).then(
      (o) => {
        setOffer(o);
        toastSuccess(add ? 'Desktop shortcut added' : 'Desktop shortcut removed');
      },
      (e: unknown) => toastError('The desktop shortcut could not be changed', errorText(e)),
    );
  };

  const saveWhisperPath = async () => {
    const cfg = getPage().config;
    if (!cfg) return;
    const text = whisperText.trim();
    if (text === cfg.whisperPath) return;
    if (!(await saveSettings({ whisperPath: text }))) setWhisperText(getPage().config?.whisperPath ?? '');
  };

  const saveSilence = async () => {
    const cfg = getPage().config;
    if (!cfg) return;
    const v = silenceValue(silenceText);
    if (v === null) {
      toastError('Silence threshold must be below 0 dB');
      setSilenceText(String(cfg.silenceThresholdDb));
      return;
    }
    if (!(await saveSettings({ silenceThresholdDb: v })))
      setSilenceText(String(getPage().config?.silenceThresholdDb ?? cfg.silenceThresholdDb));
  };

  const switchAutostart = async (enabled: boolean) => {
    const before = autostart;
    setAutostart({ ...before, enabled });
    try {
      await api.SetAutostart(enabled);
    } catch (e) {
      setAutostart(before);
      toastError('Startup setting failed', errorText(e));
      return;
    }
    setAutostart({ enabled, stale: false });
    toastSuccess(enabled ? 'Launch at startup enabled' : 'Launch at startup disabled');
  };

  // The keyboard goes with the scroll: the section's heading takes the focus, so that Tab goes
  // on with that section's first control.
  const goTo = (id: SectionId) => {
    setActive(id);
    const still = window.matchMedia?.('(prefers-reduced-motion: reduce)').matches ?? false;
    document
      .getElementById(`settings-${id}`)
      ?.scrollIntoView({ behavior: still ? 'auto' : 'smooth', block: 'start' });
    document.getElementById(`settings-${id}-heading`)?.focus({ preventScroll: true });
  };

  const menu = <SettingsMenu active={active} onSelect={goTo} />;

  if (!config) return <SettingsSkeleton menu={menu} />;

  const englishOnly = isEnglishOnly(config.modelPath);
  const scale = uiScaleOf(config);
  const showOffer = offer !== null && offer.offered && (offer.added || offer.hotkeyUnavailable);

  // Every row of the view, section by section, in the order shown.
  const rows: Record<SectionId, RowSpec[]> = {
    recording: [
      {
        kind: 'custom',
        label: 'Global hotkey',
        hint: 'Click or press Enter/Space, then press the new chord.',
        render: (ids) => (
          // The block takes the focus from the field once a chord is recorded: the keyboard
          // stays in this row instead of going back to the top of the page.
          <div ref={hotkeyBlock} className="settings-hotkey" tabIndex={-1}>
            <div className="settings-inline">
              <HotkeyField
                id={ids.controlId}
                labelledBy={ids.labelId}
                describedBy={ids.hintId}
                focusAfter={hotkeyBlock}
                onSaved={readOffer}
              />
              <Button
                icon={RotateCcw}
                aria-label="Reset hotkey to Ctrl+Alt+Space"
                onClick={() => void saveSettings({ hotkey: defaultHotkey }, 'hotkey').then(readOffer)}
              >
                Reset
              </Button>
            </div>
            {showOffer && <DesktopShortcutOffer offer={offer} onChange={changeOffer} />}
          </div>
        ),
      },
      {
        kind: 'select',
        label: 'Hotkey mode',
        hint: 'Toggle starts and stops. Push-to-talk records only while the chord is held.',
        value: config.hotkeyMode === 'push' ? 'push' : 'toggle',
        options: [
          { value: 'toggle', label: 'Toggle' },
          { value: 'push', label: 'Push-to-talk' },
        ],
        onChange: (v) => void saveSettings({ hotkeyMode: v }),
      },
      {
        kind: 'select',
        label: 'Microphone',
        hint: words.microphone,
        value: config.micDevice === '' ? defaultDevice : config.micDevice,
        options: [
          { value: defaultDevice, label: 'System default' },
          ...devices.filter((d) => d !== defaultDevice).map((d) => ({ value: d, label: d })),
        ],
        onChange: (v) => void saveSettings({ micDevice: v === defaultDevice ? '' : v }),
      },
    ],
    transcription: [
      {
        kind: 'select',
        label: 'Language',
        hint: englishOnly
          ? 'English-only model. Choose English or select a multilingual model.'
          : 'Passed to whisper-cli for each transcript.',
        value: config.language,
        options: languages.map((l) => ({ ...l, disabled: englishOnly && l.value !== 'en' })),
        onChange: (v) => void saveSettings({ language: v }),
      },
      {
        kind: 'custom',
        label: 'Whisper executable path',
        hint: words.whisperPath,
        render: (ids) => (
          <form
            className="settings-inline"
            onSubmit={(e) => {
              e.preventDefault();
              void saveWhisperPath();
            }}
          >
            <input
              id={ids.controlId}
              className="field field-path"
              type="text"
              spellCheck={false}
              autoComplete="off"
              aria-describedby={ids.hintId}
              value={whisperText}
              onChange={(e) => setWhisperText(e.target.value)}
            />
            <Button type="submit" icon={Save} aria-label="Save Whisper path">
              Save
            </Button>
          </form>
        ),
      },
      {
        kind: 'custom',
        label: 'Silence threshold',
        hint: 'Audio below this level is treated as silence.',
        render: (ids) => (
          // The field's own check (step, upper bound) would block Save with the browser's
          // bubble; the view checks the value itself.
          <form
            noValidate
            className="settings-inline settings-silence"
            onSubmit={(e) => {
              e.preventDefault();
              void saveSilence();
            }}
          >
            <input
              id={ids.controlId}
              className="field settings-number"
              type="number"
              step={1}
              max={-0.1}
              aria-describedby={ids.hintId}
              value={silenceText}
              onChange={(e) => setSilenceText(e.target.value)}
            />
            <span className="settings-unit">dB</span>
            <Button type="submit" icon={Save} aria-label="Save silence threshold">
              Save
            </Button>
          </form>
        ),
      },
    ],
    behaviour: [
      {
        kind: 'switch',
        label: 'Auto-paste transcript',
        hint: 'Send Ctrl+V after copying a transcript.',
        checked: config.autoPaste,
        onChange: (v) => void saveSettings({ autoPaste: v }),
      },
      {
        kind: 'switch',
        label: 'Keep audio file',
        hint: 'Retain WAV recordings after transcription.',
        checked: config.keepAudio,
        onChange: (v) => void saveSettings({ keepAudio: v }),
      },
      {
        kind: 'switch',
        label: 'Launch at startup',
        hint: autostart.stale
          ? 'Stale entry detected. Re-enable to repair it.'
          : 'Start murmel when you sign in.',
        checked: autostart.enabled,
        onChange: (v) => void switchAutostart(v),
      },
      {
        kind: 'custom',
        label: 'Interface scale',
        hint: scaleHint(textScale),
        render: () => <ScaleControl scale={scale} />,
      },
    ],
    appearance: [
      {
        kind: 'custom',
        label: 'Theme',
        hint: 'Applies immediately and survives a restart.',
        render: () => (
          <div className="settings-segmented" role="group" aria-label="Theme">
            {(['light', 'dark'] as const).map((t) => (
              <button key={t} type="button" aria-pressed={theme === t} onClick={() => setTheme(t)}>
                {t === 'light' ? 'Light' : 'Dark'}
              </button>
            ))}
          </div>
        ),
      },
      {
        kind: 'custom',
        label: 'Accent',
        hint: 'Drives one brand colour everywhere. Recording stays red in every accent.',
        render: () => <AccentPicker />,
      },
    ],
  };

  return (
    <ViewPage title="Settings" subtitle={settingsSubtitle}>
      <div className="settings-layout">
        {menu}
        <div className="settings-sections">
          {sections.map((section) => (
            <Section key={section.id} id={section.id} label={section.label}>
              {rows[section.id].map((row) => (
                <SettingRow key={row.label} row={row} />
              ))}
            </Section>
          ))}
        </div>
      </div>
    </ViewPage>
  );
}
