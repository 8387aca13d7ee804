// A small page that shows the command channel answering, used while the full interface is not built in.
const root = document.getElementById('root');

const title = document.createElement('h1');
title.className = 'ts-title';
title.textContent = '青禾云栈助手';

const channel = document.createElement('p');
channel.id = 'ts-channel';
channel.className = 'ts-channel';

root.append(title, channel);
document.documentElement.dataset.tsReady = 'true';

const bridge = window.__PATHWELL__;
if (!bridge) {
  channel.textContent = '当前是界面预览';
  channel.dataset.state = 'preview';
} else {
  channel.textContent = '正在连接本机……';
  bridge.invoke('tessera_status', {}).then(
    () => {
      channel.textContent = '本机通道已连接';
      channel.dataset.state = 'answered';
    },
    (error) => {
      // A command's failure arrives as its message text: the channel answered.
      const text = typeof error === 'string' ? error : error && error.message;
      channel.textContent = `本机通道已连接：${text}`;
      channel.dataset.state = typeof error === 'string' ? 'answered' : 'refused';
    },
  );
}
