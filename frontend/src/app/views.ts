import { BookOpen, Box, FileText, History, Mic, Settings, type LucideIcon } from 'lucide-react';

// The six views in sidebar order, in two groups.
export type ViewId = 'record' | 'history' | 'snippets' | 'dictionary' | 'models' | 'settings';

export interface ViewEntry {
  id: ViewId;
  label: string;
  icon: LucideIcon;
}

export interface ViewGroup {
  label: string;
  views: ViewEntry[];
}

export const viewGroups: ViewGroup[] = [
  {
    label: 'Capture',
    views: [
      { id: 'record', label: 'Record', icon: Mic },
      { id: 'history', label: 'History', icon: History },
      { id: 'snippets', label: 'Snippets', icon: FileText },
    ],
  },
  {
    label: 'Resources',
    views: [
      { id: 'dictionary', label: 'Dictionary', icon: BookOpen },
      { id: 'models', label: 'Models', icon: Box },
      { id: 'settings', label: 'Settings', icon: Settings },
    ],
  },
];

export const views: ViewEntry[] = viewGroups.flatMap((g) => g.views);

export function viewEntry(id: ViewId): ViewEntry {
  return views.find((v) => v.id === id) ?? views[0]!;
}
