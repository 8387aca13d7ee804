import { VERSION } from '../config';
import { ArrowDownToLine, LoaderCircle, RefreshCw } from '../icons';
import type { Store } from '../store';
import { Button, Modal } from './parts';

export function notesText(notes: string | undefined): string {
  return notes?.trim() || '这次更新未提供详细说明。';
}

export function UpdateDialog({ store }: { store: Store }) {
  const s = store.state;
  const busy = store.isBusy;
  const { update: record, updateError, updateStarted } = s.dialogs;
  const locked = busy || updateStarted;

  return (
    <Modal
      store={store}
      update
      labelledBy="ts-update-title"
      closeLabel="关闭更新"
      brand={<RefreshCw size={26} />}
      onClose={() => store.closeUpdate()}
    >
      <h2 id="ts-update-title">助手更新</h2>
      <p>{`当前版本 ${record ? record.currentVersion : VERSION}`}</p>
      {s.busyLabel === '正在检查更新' && (
        <p class="ts-update-status" role="status">
          <LoaderCircle size={16} />
          正在检查更新…
        </p>
      )}
      {updateError !== '' && (
        <p class="ts-warning" role="alert">
          {updateError}
        </p>
      )}
      {record && (
        <div class="ts-update-result">
          <h3>{record.available ? `发现新版 ${record.version}` : '当前已是最新版本'}</h3>
          {record.available && (
            <div class="ts-update-notes">
              <h4>更新说明</h4>
              <p>{notesText(record.notes)}</p>
            </div>
          )}
          {record.available && <p class="ts-warning">更新会关闭助手，请先保存正在进行的工作。</p>}
        </div>
      )}
      {s.busyLabel === '正在下载并更新' && (
        <p class="ts-update-status" role="status">
          <LoaderCircle size={16} />
          正在下载并更新，请稍候…
        </p>
      )}
      {updateStarted && (
        <p class="ts-update-status" role="status">
          更新安装已启动，助手即将关闭。
        </p>
      )}
      <div class="ts-update-actions">
        <Button secondary icon={<RefreshCw size={16} />} disabled={locked} onClick={() => store.checkUpdate()}>
          重新检查
        </Button>
        {record?.available && (
          <Button icon={<ArrowDownToLine size={16} />} disabled={locked} onClick={() => store.installUpdate()}>
            下载并更新
          </Button>
        )}
      </div>
    </Modal>
  );
}
