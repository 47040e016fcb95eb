import { Command } from 'cmdk';
import {
  Box,
  Copy,
  Languages,
  Mic,
  Moon,
  Palette as PaletteIcon,
  Square,
  Sun,
  X,
  type LucideIcon,
} from 'lucide-react';
import {
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type PointerEvent,
  type RefObject,
} from 'react';

import { refreshModels } from '../app/models';
import { cancelRecording, copyLast, startOrStop } from '../app/recording';
import { patchConfig } from '../app/save';
import { navigate, setPaletteOpen, usePage, type PageState } from '../app/store';
import { views } from '../app/views';
import type { ModelInfo } from '../bridge/api';
import { fileName, isEnglishOnly } from '../lib/format';
import { accents, setAccent, setTheme } from '../theme/theme';
import { Dialog } from '../ui/Dialog';
import { rankGroups } from './match';
import './palette.css';

export interface PaletteItem {
  group: 'Navigate' | 'Record' | 'Theme';
  label: string;
  icon: LucideIcon;
  current?: boolean;
  disabled?: boolean;
  run(): void;
}

const languages = [
  { value: 'en', label: 'English' },
  { value: 'ar', label: 'Arabic' },
  { value: 'auto', label: 'Auto-detect' },
];

// Every item present in this page state, in display order.
export function paletteItems(
  page: Pick<PageState, 'uiState' | 'currentTranscript' | 'config' | 'accent'>,
  models: ModelInfo[],
): PaletteItem[] {
  const items: PaletteItem[] = views.map((v) => ({
    group: 'Navigate',
    label: `Go to ${v.label}`,
    icon: v.icon,
    run: () => navigate(v.id),
  }));
  if (page.uiState === 'idle')
    items.push({ group: 'Record', label: 'Start recording', icon: Mic, run: startOrStop });
  if (page.uiState === 'recording')
    items.push(
      { group: 'Record', label: 'Stop recording', icon: Square, run: startOrStop },
      {
        group: 'Record',
        label: 'Cancel recording',
        icon: X,
        run: cancelRecording,
      },
    );
  const transcript = page.currentTranscript;
  if (transcript)
    items.push({
      group: 'Record',
      label: 'Copy last transcript',
      icon: Copy,
      run: () => void copyLast(),
    });
  const modelPath = page.config?.modelPath ?? '';
  for (const m of models)
    items.push({
      group: 'Record',
      label: `Model: ${fileName(m.path)}`,
      icon: Box,
      current: m.path === modelPath,
      run: () => void patchConfig({ modelPath: m.path }),
    });
  const englishOnly = isEnglishOnly(modelPath);
  for (const l of languages) {
    const needsMultilingual = englishOnly && l.value !== 'en';
    items.push({
      group: 'Record',
      label: `Language: ${l.label}${needsMultilingual ? ' (needs a multilingual model)' : ''}`,
      icon: Languages,
      current: page.config?.language === l.value,
      disabled: needsMultilingual,
      run: () => void patchConfig({ language: l.value }),
    });
  }
  items.push(
    { group: 'Theme', label: 'Theme: Light', icon: Sun, run: () => setTheme('light') },
    { group: 'Theme', label: 'Theme: Dark', icon: Moon, run: () => setTheme('dark') },
  );
  for (const a of accents)
    items.push({
      group: 'Theme',
      label: `Accent: ${a.label}`,
      icon: PaletteIcon,
      current: page.accent === a.id,
      run: () => setAccent(a.id),
    });
  return items;
}

// The command list names its highlighted item to assistive technology through
// aria-activedescendant on the input and the list, but it notes that item before the list has
// redrawn the highlight: after a search the attribute names the item highlighted before it
// (or nothing at first) while another one is highlighted and would run on Enter. This keeps
// both attributes on the item the list really highlights, whenever the highlight, the items
// or the attributes change.
function useActiveDescendant(root: RefObject<HTMLDivElement | null>) {
  useLayoutEffect(() => {
    const el = root.current;
    if (!el) return;
    const sync = () => {
      const id = el.querySelector('[cmdk-item][aria-selected="true"]')?.id;
      for (const owner of el.querySelectorAll('[cmdk-input], [cmdk-list]')) {
        if (!id) {
          if (owner.hasAttribute('aria-activedescendant')) owner.removeAttribute('aria-activedescendant');
        } else if (owner.getAttribute('aria-activedescendant') !== id) {
          owner.setAttribute('aria-activedescendant', id);
        }
      }
    };
    sync();
    const watch = new MutationObserver(sync);
    watch.observe(el, {
      subtree: true,
      childList: true,
      attributes: true,
      attributeFilter: ['aria-selected', 'aria-activedescendant'],
    });
    return () => watch.disconnect();
  }, [root]);
}

// Whether a pointer event over the list comes from a pointer that moved. The engines also send
// one when the list scrolls under a pointer at rest (the arrow keys moving the highlight past
// the visible items), which must not take the highlight from the keyboard.
function usePointerMoved(): (e: PointerEvent) => boolean {
  const last = useRef<{ x: number; y: number } | null>(null);
  return (e: PointerEvent) => {
    const before = last.current;
    last.current = { x: e.screenX, y: e.screenY };
    if (before) return before.x !== e.screenX || before.y !== e.screenY;
    return e.movementX !== 0 || e.movementY !== 0;
  };
}

function PaletteList({ onRun }: { onRun: (item: PaletteItem) => void }) {
  const uiState = usePage((s) => s.uiState);
  const currentTranscript = usePage((s) => s.currentTranscript);
  const config = usePage((s) => s.config);
  const accent = usePage((s) => s.accent);
  const models = usePage((s) => s.models);

  // The local model files, read afresh each time the palette opens (the list is the page's,
  // shared with the capture bar); a failure keeps the list.
  useEffect(() => void refreshModels(), []);

  const items = useMemo(
    () => paletteItems({ uiState, currentTranscript, config, accent }, models),
    [uiState, currentTranscript, config, accent, models],
  );

  // The search is ours (a strict in-order match, ranked): the command list draws the groups
  // and items in the order given, so the group with the best match comes first and the list's
  // own highlight (the first item) and active descendant follow the drawn order.
  const [search, setSearch] = useState('');
  const ranked = useMemo(() => rankGroups(items, search), [items, search]);
  const root = useRef<HTMLDivElement>(null);
  useActiveDescendant(root);
  // The highlighted item: the list's own keys move it, and the pointer when it really moves.
  const [highlight, setHighlight] = useState('');
  const pointerMoved = usePointerMoved();

  return (
    <Command
      ref={root}
      label="Command palette"
      shouldFilter={false}
      loop
      value={highlight}
      onValueChange={setHighlight}
      disablePointerSelection
    >
      <Command.Input
        className="palette-input"
        placeholder="Type a command…"
        value={search}
        onValueChange={setSearch}
      />
      <Command.List
        className="palette-list"
        onPointerMove={(e) => {
          const item = (e.target as Element).closest('[cmdk-item]');
          const value = item?.getAttribute('data-value');
          if (pointerMoved(e) && value && item?.getAttribute('aria-disabled') !== 'true') setHighlight(value);
        }}
      >
        <Command.Empty className="palette-empty">No matching command.</Command.Empty>
        {ranked.map(({ group, items: groupItems }) => (
          <Command.Group key={group} heading={group} className="palette-group">
            {groupItems.map((item) => (
              <Command.Item
                key={item.label}
                value={item.label}
                data-value={item.label}
                disabled={item.disabled ?? false}
                className="palette-item"
                onSelect={() => onRun(item)}
              >
                <item.icon size={17} aria-hidden className="palette-item-icon" />
                <span className="palette-item-label">{item.label}</span>
                {item.current && <span className="palette-current">current</span>}
              </Command.Item>
            ))}
          </Command.Group>
        ))}
      </Command.List>
    </Command>
  );
}

// Keys (the command list's own): arrows move and wrap, Ctrl+N/J/P too, Home and End, the
// Super key with an arrow to the last or first item, Alt with an arrow to the next or previous
// group; Enter runs the highlighted item except while an input method composes; disabled items
// are never highlighted.

// The command palette: opened by Ctrl+K and the title bar's pill, closed by Ctrl+K, Escape or
// a click outside. Running an item closes the palette first.
export function Palette() {
  const open = usePage((s) => s.paletteOpen);
  return (
    <Dialog
      open={open}
      onOpenChange={setPaletteOpen}
      title="Command palette"
      description="Search for a view, a recording action, or a theme."
      hiddenTitle
      className="palette"
      focusAfter={() => document.querySelector<HTMLElement>('main.content')}
    >
      {open && (
        <PaletteList
          onRun={(item) => {
            setPaletteOpen(false);
            item.run();
          }}
        />
      )}
    </Dialog>
  );
}
