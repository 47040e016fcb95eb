import { Box, Save } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';

import { saveSettings } from '../../app/save';
import { getPage, usePage } from '../../app/store';
import { api, type ModelInfo } from '../../bridge/api';
import { errorText, fileName, sizeText } from '../../lib/format';
import { SettingsRow } from '../../shell/SettingsRow';
import { StateBlock } from '../../shell/StateBlock';
import { toastError } from '../../shell/Toasts';
import { Button } from '../../ui/Button';
import { Select } from '../../ui/Select';
import { CatalogRow } from './CatalogRow';
import { DownloadTracker, useTracker } from './DownloadTracker';
import { activeSkeleton, catalogSkeleton, ModelsLayout } from './ModelsLayout';

interface LocalList {
  models: ModelInfo[];
  loading: boolean;
  error: string;
}

const modelText = (m: ModelInfo) => `${fileName(m.path)} · ${sizeText(m.size)}`;

// Saves the path field: nothing while the config is not loaded or when the trimmed text equals
// the configured path. Yields false when the save failed (the field then shows the saved path).
export async function savePathField(text: string): Promise<'unchanged' | 'saved' | 'failed'> {
  const config = getPage().config;
  if (!config) return 'unchanged';
  const path = text.trim();
  if (path === config.modelPath) return 'unchanged';
  return (await saveSettings({ modelPath: path })) ? 'saved' : 'failed';
}

// onSaved runs after a new model path has been saved.
function ActiveModel({ list, onSaved }: { list: LocalList; onSaved: () => void }) {
  const config = usePage((s) => s.config);
  const modelPath = config?.modelPath ?? '';
  const [field, setField] = useState(modelPath);
  // The field takes the configured path whenever that changes.
  const [fieldFor, setFieldFor] = useState(modelPath);
  if (fieldFor !== modelPath) {
    setFieldFor(modelPath);
    setField(modelPath);
  }

  if (!config || list.loading) {
    return activeSkeleton;
  }
  if (list.error !== '') {
    return (
      <div className="card-state">
        <StateBlock tone="error" title="Model list unavailable" body={list.error} />
      </div>
    );
  }

  const selected = list.models.some((m) => m.path === modelPath) ? modelPath : '';
  const choose = async (path: string) => {
    if (path === '') return;
    if (await saveSettings({ modelPath: path })) {
      setField(path);
      onSaved();
    }
  };
  const save = async () => {
    const saved = await savePathField(field);
    if (saved === 'failed') setField(getPage().config?.modelPath ?? '');
    if (saved === 'saved') onSaved();
  };
  const count = list.models.length;

  return (
    <>
      {count === 0 ? (
        <div className="card-state">
          <StateBlock
            icon={Box}
            title="No models installed"
            body="Get one below, or paste the path to a Whisper .bin you already have."
          />
        </div>
      ) : (
        <SettingsRow label="Model" hint={`${count} ${count === 1 ? 'model' : 'models'} found`}>
          {({ labelId, hintId, controlId }) => (
            <Select
              id={controlId}
              aria-labelledby={labelId}
              aria-describedby={hintId}
              value={selected}
              placeholder="Choose a model"
              options={list.models.map((m) => ({ value: m.path, label: modelText(m) }))}
              onValueChange={(v) => void choose(v)}
            />
          )}
        </SettingsRow>
      )}
      <SettingsRow label="Model path" hint="Paste any existing Whisper .bin path.">
        {({ hintId, controlId }) => (
          <form
            className="path-form"
            onSubmit={(e) => {
              e.preventDefault();
              void save();
            }}
          >
            <input
              id={controlId}
              className="field field-path"
              aria-describedby={hintId}
              spellCheck={false}
              value={field}
              onChange={(e) => setField(e.target.value)}
            />
            <Button type="submit" icon={Save} aria-label="Save model path">
              Save
            </Button>
          </form>
        )}
      </SettingsRow>
    </>
  );
}

// The models on disk and the downloadable catalog.
export function ModelsView() {
  const modelPath = usePage((s) => s.config?.modelPath);
  const [list, setList] = useState<LocalList>({ models: [], loading: true, error: '' });
  const [tracker, setTracker] = useState<DownloadTracker | null>(null);
  const [folder, setFolder] = useState<string | null>(null);
  const alive = useRef(true);

  const loadList = () =>
    api.ListModels().then(
      (models) => alive.current && setList({ models, loading: false, error: '' }),
      (e: unknown) => alive.current && setList((l) => ({ ...l, loading: false, error: errorText(e) })),
    );

  // The view's own tracker, for as long as it is shown.
  useEffect(() => {
    alive.current = true;
    const t = new DownloadTracker((done) => {
      if (done.status === 'installed')
        api.ListModels().then(
          (models) => alive.current && setList({ models, loading: false, error: '' }),
          () => {},
        );
    });
    setTracker(t);
    api.ModelsFolder().then(
      (f) => alive.current && setFolder(f),
      () => {},
    );
    return () => {
      alive.current = false;
      t.dispose();
    };
  }, []);

  // On entry and whenever the configured model changes: the local list, and the catalog's
  // Active marker with it.
  useEffect(() => {
    void loadList();
    void tracker?.reload().catch(() => {});
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [modelPath]);

  // The catalog's Active marker once a new model path is in the settings file: the reload on
  // the path's change above may run before the save has reached the file.
  const saved = () => void tracker?.reload().catch(() => {});

  const state = useTracker(tracker);
  const anyDownloading = state.catalog.some((i) => i.downloading);

  return (
    <ModelsLayout
      folder={folder}
      active={<ActiveModel list={list} onSaved={saved} />}
      catalog={
        !state.catalogLoaded ? (
          catalogSkeleton
        ) : state.catalogError !== '' ? (
          <div className="card-state">
            <StateBlock tone="error" title="Download catalog unavailable" body={state.catalogError} />
          </div>
        ) : (
          <ul className="catalog">
            {state.catalog.map((item) => (
              <CatalogRow
                key={item.id}
                item={item}
                progress={state.progress}
                anyDownloading={anyDownloading}
                onGet={() =>
                  tracker
                    ?.start(item.id)
                    .catch((e: unknown) => toastError('Download did not start', errorText(e)))
                }
                onCancel={() => void tracker?.cancel(item.id)}
                onUse={() => void saveSettings({ modelPath: item.path }).then((ok) => ok && saved())}
              />
            ))}
          </ul>
        )
      }
    />
  );
}
