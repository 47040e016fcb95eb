import { Box, Languages, Mic, type LucideIcon } from 'lucide-react';
import { useEffect } from 'react';

import { refreshModels } from '../app/models';
import { patchConfig } from '../app/save';
import { usePage } from '../app/store';
import type { ModelInfo } from '../bridge/api';
import { fileName, isEnglishOnly, sizeText } from '../lib/format';
import { Menu, MenuChoices, MenuContent, MenuTrigger, type MenuChoice } from '../ui/Menu';
import { Tooltip } from '../ui/Tooltip';
import { InputMeter } from './InputMeter';
import './capture.css';
import './shell.css';

const defaultDevice = '__default__';

const languageNames: Record<string, string> = { en: 'English', ar: 'Arabic', auto: 'Auto-detect' };

function BarMenu({
  name,
  icon: Icon,
  shown,
  value,
  choices,
  disabled,
  onChoose,
}: {
  name: string;
  icon: LucideIcon;
  shown: string;
  value: string;
  choices: MenuChoice[];
  disabled: boolean;
  onChoose: (value: string) => void;
}) {
  return (
    <Menu>
      <Tooltip content={name}>
        <MenuTrigger className="bar-menu-button" aria-label={`${name}: ${shown}`} disabled={disabled}>
          <Icon size={17} aria-hidden />
        </MenuTrigger>
      </Tooltip>
      <MenuContent>
        <MenuChoices value={value} choices={choices} onChoose={onChoose} />
      </MenuContent>
    </Menu>
  );
}

// The model files found on disk (the page's shared list): read again when the bar is first
// shown and whenever the configured model changes.
function useLocalModels(modelPath: string | undefined): ModelInfo[] {
  useEffect(() => void refreshModels(), [modelPath]);
  return usePage((s) => s.models);
}

// The capture bar under every view: input device, language and model menus, and the input meter.
export function CaptureBar() {
  const config = usePage((s) => s.config);
  const devices = usePage((s) => s.devices);
  const models = useLocalModels(config?.modelPath);
  const loaded = config !== null;

  const mic = config?.micDevice ?? '';
  const language = config?.language || 'en';
  const modelPath = config?.modelPath ?? '';
  const englishOnly = isEnglishOnly(modelPath);
  const known = models.some((m) => m.path === modelPath);
  const modelShown = known ? fileName(modelPath) : models.length > 0 ? 'Choose a model' : 'No model';

  return (
    <footer className="capture-bar" aria-label="Capture settings">
      <div className="capture-menus">
        <BarMenu
          name="Input device"
          icon={Mic}
          shown={mic === '' ? 'System default' : mic}
          value={mic === '' ? defaultDevice : mic}
          choices={[
            { value: defaultDevice, label: 'System default' },
            ...devices.map((d) => ({ value: d, label: d })),
          ]}
          disabled={!loaded}
          onChoose={(v) => void patchConfig({ micDevice: v === defaultDevice ? '' : v })}
        />
        <BarMenu
          name="Language"
          icon={Languages}
          shown={languageNames[language] ?? language}
          value={language}
          choices={[
            { value: 'en', label: 'English' },
            { value: 'ar', label: 'Arabic', disabled: englishOnly },
            { value: 'auto', label: 'Auto-detect', disabled: englishOnly },
          ]}
          disabled={!loaded}
          onChoose={(v) => void patchConfig({ language: v })}
        />
        <BarMenu
          name="Model"
          icon={Box}
          shown={modelShown}
          value={known ? modelPath : ''}
          choices={models.map((m) => ({ value: m.path, label: fileName(m.path), hint: sizeText(m.size) }))}
          disabled={!loaded || models.length === 0}
          onChoose={(v) => {
            if (v !== '') void patchConfig({ modelPath: v });
          }}
        />
      </div>
      <InputMeter />
      <div />
    </footer>
  );
}
