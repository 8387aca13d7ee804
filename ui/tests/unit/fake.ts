import { createApi, type Bridge } from '../../src/api';
import { Store } from '../../src/store';
import type { Outcome } from '../fixtures';

export interface Call {
  command: string;
  args: Record<string, unknown>;
  json: string;
  resolve(value: unknown): void;
  reject(reason: unknown): void;
}

/** A command bridge that records every call and answers from a script, or holds the call for the test. */
export class FakeBridge implements Bridge {
  calls: Call[] = [];
  private scripts = new Map<string, Outcome[]>();

  /** Answers the next calls of a command in order; the last outcome answers every later call too. */
  script(command: string, ...outcomes: Outcome[]): this {
    this.scripts.set(`tessera_${command}`, outcomes);
    return this;
  }

  invoke(command: string, args: Record<string, unknown>): Promise<unknown> {
    return new Promise((resolve, reject) => {
      const call: Call = { command, args, json: JSON.stringify(args), resolve, reject };
      this.calls.push(call);
      const list = this.scripts.get(command);
      if (!list || list.length === 0) return;
      const outcome = list.length > 1 ? list.shift()! : list[0];
      if ('ok' in outcome) resolve(outcome.ok);
      else if ('fail' in outcome) reject(outcome.fail);
      else if ('error' in outcome) reject(new Error(outcome.error));
    });
  }

  names(): string[] {
    return this.calls.map((call) => call.command.replace(/^tessera_/, ''));
  }

  last(command: string): Call | undefined {
    return [...this.calls].reverse().find((call) => call.command === `tessera_${command}`);
  }

  pending(command: string): Call {
    const call = this.last(command);
    if (!call) throw new Error(`no call of ${command}`);
    return call;
  }
}

export async function flush(): Promise<void> {
  for (let i = 0; i < 20; i++) await new Promise((resolve) => setTimeout(resolve, 0));
}

export function makeStore(options: { confirm?: (q: string) => boolean; preview?: boolean } = {}) {
  const bridge = new FakeBridge();
  const questions: string[] = [];
  const opened: unknown[][] = [];
  const api = createApi(options.preview ? null : bridge, (...args) => opened.push(args));
  const store = new Store(api, (question) => {
    questions.push(question);
    return options.confirm ? options.confirm(question) : true;
  });
  // Tests start after the start-up: not busy.
  store.set({ startupResume: false });
  return { bridge, store, questions, opened };
}
