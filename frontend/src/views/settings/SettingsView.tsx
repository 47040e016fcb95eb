import { Minus, Plus, RotateCcw, Save } from 'lucide-react';
import { useEffect, useRef, useState, type ReactNode } from 'react';

import { api, type DesktopShortcut } from '../../bridge/api';
import { saveSettings } from '../../app/save';
import { getPage, uiScaleOf, usePage } from '../../app/store';
import { errorText, isEnglishOnly } from '../../lib/format';
import { SettingsRow } from '../../shell/SettingsRow';
import { SkeletonBar, SkeletonRows } from '../../shell/Skeleton';
import { toastError, toastSuccess } from '../../shell/Toasts';
import { ViewPage } from '../../shell/ViewPage';
import { AccentPicker } from '../../theme/AccentPicker';
import { clampScale, maxScale, minScale, setTheme } from '../../theme/theme';
import { Button } from '../../ui/Button';
import { Select } from '../../ui/Select';
import { Switch } from '../../ui/Switch';
import { defaultHotkey } from './hotkey';
import { HotkeyField } from './HotkeyField';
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

export type SectionId = 'recording' | 'transcription' | 'behaviour' | 'appearance';

export const sections: { id: SectionId; label: string }[] = [
  { id: 'recording', label: 'Recording' },
  { id: 'transcription', label: 'Transcription' },
  { id: 'behaviour', label: 'Behaviour' },
  { id: 'appearance', label: 'Appearance' },
];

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
      <h2 id={`settings-${id}-heading`}>{label}</h2>
      <div className="settings-card">{children}</div>
    </section>
  );
}

function SkeletonSection({ rows }: { rows: number }) {
  return (
    <div className="settings-section" aria-hidden>
      <SkeletonBar width={120} height={18} />
      <div className="settings-card">
        <SkeletonRows count={rows} />
      </div>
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
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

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
  useEffect(() => {
    api.GetAutostart().then(
      (st) => {
        if (alive.current) setAutostart({ enabled: st.enabled, stale: st.stale });
      },
      (e: unknown) => {
        if (alive.current) toastError('Settings unavailable', errorText(e));
      },
    );
  }, [whisperPath, silenceDb]);

  const readOffer = () => {
    api.GetDesktopShortcut().then(
      (o) => {
        if (alive.current) setOffer(o);
      },
      () => {},
    );
  };
  useEffect(readOffer, []);

  const changeOffer = (add: boolean) => {
    api.SetDesktopShortcut(add).then(
      (o) => {
        if (!alive.current) return;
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
    if (!(await saveSettings({ whisperPath: text })) && alive.current)
      setWhisperText(getPage().config?.whisperPath ?? '');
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
    if (!(await saveSettings({ silenceThresholdDb: v })) && alive.current)
      setSilenceText(String(getPage().config?.silenceThresholdDb ?? cfg.silenceThresholdDb));
  };

  const switchAutostart = async (enabled: boolean) => {
    const before = autostart;
    setAutostart({ ...before, enabled });
    try {
      await api.SetAutostart(enabled);
    } catch (e) {
      if (alive.current) setAutostart(before);
      toastError('Startup setting failed', errorText(e));
      return;
    }
    if (alive.current) setAutostart({ enabled, stale: false });
    toastSuccess(enabled ? 'Launch at startup enabled' : 'Launch at startup disabled');
  };

  const goTo = (id: SectionId) => {
    setActive(id);
    const still = window.matchMedia?.('(prefers-reduced-motion: reduce)').matches ?? false;
    document
      .getElementById(`settings-${id}`)
      ?.scrollIntoView({ behavior: still ? 'auto' : 'smooth', block: 'start' });
  };

  const menu = (
    <nav className="settings-menu" aria-label="Settings sections">
      {sections.map((s) => (
        <button
          key={s.id}
          type="button"
          className="settings-menu-item"
          {...(s.id === active ? { 'aria-current': 'location' as const } : {})}
          onClick={() => goTo(s.id)}
        >
          {s.label}
        </button>
      ))}
    </nav>
  );

  if (!config) {
    return (
      <ViewPage
        title="Settings"
        subtitle="Switches and menus save immediately. Press Enter or Save for text fields."
      >
        <div className="settings-layout" aria-busy="true" aria-label="Loading settings">
          {menu}
          <div className="settings-sections">
            <div className="settings-section" aria-hidden>
              <h2>Recording</h2>
              <div className="settings-card">
                <SkeletonRows count={3} />
              </div>
            </div>
            <SkeletonSection rows={5} />
            <SkeletonSection rows={3} />
          </div>
        </div>
      </ViewPage>
    );
  }

  const englishOnly = isEnglishOnly(config.modelPath);
  const scale = uiScaleOf(config);
  const showOffer = offer !== null && offer.offered && (offer.added || offer.hotkeyUnavailable);

  return (
    <ViewPage
      title="Settings"
      subtitle="Switches and menus save immediately. Press Enter or Save for text fields."
    >
      <div className="settings-layout">
        {menu}
        <div className="settings-sections">
          <Section id="recording" label="Recording">
            <SettingsRow label="Global hotkey" hint="Click or press Enter/Space, then press the new chord.">
              {(ids) => (
                <div className="settings-hotkey">
                  <div className="settings-inline">
                    <HotkeyField
                      id={ids.controlId}
                      labelledBy={ids.labelId}
                      describedBy={ids.hintId}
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
              )}
            </SettingsRow>
            <SettingsRow
              label="Hotkey mode"
              hint="Toggle starts and stops. Push-to-talk records only while the chord is held."
            >
              {(ids) => (
                <Select
                  id={ids.controlId}
                  aria-labelledby={ids.labelId}
                  aria-describedby={ids.hintId}
                  value={config.hotkeyMode === 'push' ? 'push' : 'toggle'}
                  options={[
                    { value: 'toggle', label: 'Toggle' },
                    { value: 'push', label: 'Push-to-talk' },
                  ]}
                  onValueChange={(v) => void saveSettings({ hotkeyMode: v })}
                />
              )}
            </SettingsRow>
            <SettingsRow label="Microphone" hint={words.microphone}>
              {(ids) => (
                <Select
                  id={ids.controlId}
                  aria-labelledby={ids.labelId}
                  aria-describedby={ids.hintId}
                  value={config.micDevice === '' ? defaultDevice : config.micDevice}
                  options={[
                    { value: defaultDevice, label: 'System default' },
                    ...devices.filter((d) => d !== defaultDevice).map((d) => ({ value: d, label: d })),
                  ]}
                  onValueChange={(v) => void saveSettings({ micDevice: v === defaultDevice ? '' : v })}
                />
              )}
            </SettingsRow>
          </Section>

          <Section id="transcription" label="Transcription">
            <SettingsRow
              label="Language"
              hint={
                englishOnly
                  ? 'English-only model. Choose English or select a multilingual model.'
                  : 'Passed to whisper-cli for each transcript.'
              }
            >
              {(ids) => (
                <Select
                  id={ids.controlId}
                  aria-labelledby={ids.labelId}
                  aria-describedby={ids.hintId}
                  value={config.language}
                  options={languages.map((l) => ({ ...l, disabled: englishOnly && l.value !== 'en' }))}
                  onValueChange={(v) => void saveSettings({ language: v })}
                />
              )}
            </SettingsRow>
            <SettingsRow label="Whisper executable path" hint={words.whisperPath}>
              {(ids) => (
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
              )}
            </SettingsRow>
            <SettingsRow label="Silence threshold" hint="Audio below this level is treated as silence.">
              {(ids) => (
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
              )}
            </SettingsRow>
          </Section>

          <Section id="behaviour" label="Behaviour">
            <SettingsRow
              label="Auto-paste transcript"
              hint="Send Ctrl+V after copying a transcript."
              kind="switch"
            >
              {(ids) => (
                <Switch
                  id={ids.controlId}
                  aria-describedby={ids.hintId}
                  checked={config.autoPaste}
                  onCheckedChange={(v) => void saveSettings({ autoPaste: v })}
                />
              )}
            </SettingsRow>
            <SettingsRow
              label="Keep audio file"
              hint="Retain WAV recordings after transcription."
              kind="switch"
            >
              {(ids) => (
                <Switch
                  id={ids.controlId}
                  aria-describedby={ids.hintId}
                  checked={config.keepAudio}
                  onCheckedChange={(v) => void saveSettings({ keepAudio: v })}
                />
              )}
            </SettingsRow>
            <SettingsRow
              label="Launch at startup"
              hint={
                autostart.stale
                  ? 'Stale entry detected. Re-enable to repair it.'
                  : 'Start murmel when you sign in.'
              }
              kind="switch"
            >
              {(ids) => (
                <Switch
                  id={ids.controlId}
                  aria-describedby={ids.hintId}
                  checked={autostart.enabled}
                  onCheckedChange={(v) => void switchAutostart(v)}
                />
              )}
            </SettingsRow>
            <SettingsRow label="Interface scale" hint={scaleHint(textScale)}>
              {() => (
                <div className="settings-inline settings-scale">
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
              )}
            </SettingsRow>
          </Section>

          <Section id="appearance" label="Appearance">
            <SettingsRow label="Theme" hint="Applies immediately and survives a restart.">
              {() => (
                <div className="settings-segmented" role="group" aria-label="Theme">
                  {(['light', 'dark'] as const).map((t) => (
                    <button key={t} type="button" aria-pressed={theme === t} onClick={() => setTheme(t)}>
                      {t === 'light' ? 'Light' : 'Dark'}
                    </button>
                  ))}
                </div>
              )}
            </SettingsRow>
            <SettingsRow
              label="Accent"
              hint="Drives one brand colour everywhere. Recording stays red in every accent."
            >
              {() => <AccentPicker />}
            </SettingsRow>
          </Section>
        </div>
      </div>
    </ViewPage>
  );
}
