// The first screens a new owner sees: choose a name and create an identity,
// or join an identity from another device; then the connect flow.
import { useEffect, useRef, useState, type FormEvent } from 'react';
import { useAppStore } from '../store/appStore';
import { actionAttributes } from '../store/actionCatalog';
import type { Outcome } from '../store/outcome';
import { nameTooLong } from '../store/names';
import { useUiStore } from '../store/uiStore';
import { BackArrowIcon, CheckIcon, InfoOutlineIcon, LinkIcon } from './icons';
import { LearnMoreModal } from './LearnMoreModal';
import { NameHint, NameTooLongNote } from './NameHint';
import styles from './Onboarding.module.css';
import { JoinDeviceFlow } from '../views/JoinDeviceFlow';
import { PeoplePage } from './PeoplePage';

export const LEAVE_MS = 600;

interface Props {
  onCreateIdentity: (name: string) => Promise<Outcome<unknown>>;
  onCompleteOnboarding: () => void;
  showConnectFlow?: boolean;
}

export function Onboarding({ onCreateIdentity, onCompleteOnboarding, showConnectFlow = false }: Props) {
  const identity = useAppStore((s) => s.identity);
  const contacts = useAppStore((s) => s.contacts);
  const join = useAppStore((s) => s.joinIdentity);
  const openModal = useUiStore((s) => s.modal.open);
  const [name, setName] = useState('');
  const [leaving, setLeaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [step, setStep] = useState<'choose' | 'joining'>('choose');
  const input = useRef<HTMLInputElement>(null);

  useEffect(() => {
    input.current?.focus();
  }, [step]);

  if (showConnectFlow && identity && join.status === 'idle') {
    const contact = contacts.find((c) => !c.privkey);
    if (contact) {
      return (
        <main className={styles.container} data-testid="identity-creation">
          <div className={`${styles.content} ${styles.connectFlow}`}>
            <div className={styles.connectHeader}>
              <h1 className={styles.connectTitle}>Connected!</h1>
              <p className={styles.connectSubtitle}>
                You are now connected with <strong>{contact.name || 'your first contact'}</strong>. You can add more
                identities and contacts on the People page.
              </p>
            </div>
            <button className={styles.continueButton} data-testid="continue-to-app-button" onClick={onCompleteOnboarding}>
              <CheckIcon /> Continue to App
            </button>
          </div>
        </main>
      );
    }
    return (
      <main className={styles.container} data-testid="identity-creation">
        <div className={`${styles.content} ${styles.connectFlow}`}>
          <div className={styles.connectHeader}>
            <h1 className={styles.connectTitle}>Hi {identity.name}!</h1>
            <p className={styles.connectSubtitle}>
              Your cryptographic identity has been created. Now let's find people to connect with.
            </p>
          </div>
          <PeoplePage embedded onComplete={onCompleteOnboarding} />
        </div>
      </main>
    );
  }

  if (join.status !== 'idle' || step === 'joining') {
    return (
      <main className={styles.container} data-testid="identity-creation">
        <div className={styles.content}>
          <button
            className={styles.backButton}
            data-testid="join-back-button"
            onClick={() => {
              void join.cancel();
              setStep('choose');
            }}
          >
            <BackArrowIcon /> Back
          </button>
          <div className={styles.linkHeader}>
            <LinkIcon className={styles.linkIcon} />
            <h1 className={styles.title}>Sign in with your other device</h1>
          </div>
          <JoinDeviceFlow success={{ label: 'Continue', onClick: onCompleteOnboarding, testid: 'join-continue-button' }} />
        </div>
      </main>
    );
  }

  const tooShort = name.length > 0 && name.length < 2;
  const tooLong = nameTooLong(name);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (name.length < 2 || tooLong || leaving) return;
    const chosen = name;
    setLeaving(true);
    setError(null);
    setTimeout(() => {
      void onCreateIdentity(chosen).then((outcome) => {
        // On success the identity arrives and the root swaps this screen
        // away; on failure the form comes back with its text and the error.
        if (!outcome.ok) {
          setLeaving(false);
          setError(outcome.error);
        }
      });
    }, LEAVE_MS);
  };

  return (
    <main className={styles.container} data-testid="identity-creation">
      <div className={`${styles.content}${leaving ? ` ${styles.animateUp}` : ''}`}>
        <div className={styles.welcome}>
          <h1 className={styles.title}>Welcome</h1>
        </div>
        <div className={styles.formSection}>
          <form className={styles.form} onSubmit={submit}>
            <div className={styles.inputGroup}>
              <input
                ref={input}
                className={styles.aliasInput}
                placeholder="Your name"
                aria-label="Your name"
                data-testid="identity-alias-input"
                value={name}
                onChange={(e) => setName(e.target.value)}
              />
              <button type="submit" className={styles.nextButton} {...actionAttributes('identity.create')} disabled={name.length < 2 || tooLong || leaving}>
                {leaving ? 'Creating...' : 'Next'}
              </button>
            </div>
            {tooLong ? <NameTooLongNote name={name} /> : tooShort ? <p className={styles.hint}>Your name needs at least 2 characters</p> : <NameHint />}
            {error && (
              <p className={styles.error} role="alert" data-testid="identity-create-error">
                Could not create your identity: {error}
              </p>
            )}
          </form>
          <div className={styles.linkDeviceOption}>
            <span className={styles.dividerText}>or</span>
            <button
              className={styles.linkDeviceButton}
              data-testid="link-existing-identity-button"
              onClick={() => {
                setStep('joining');
                void join.start();
              }}
            >
              <LinkIcon className={styles.linkButtonIcon} /> I already use this on another device
            </button>
          </div>
        </div>
        <div className={styles.learnMoreSection}>
          <button className={styles.learnMoreButton} data-testid="learn-more-button" onClick={() => openModal(<LearnMoreModal />)}>
            <InfoOutlineIcon /> Wait, no registration? Learn more
          </button>
        </div>
      </div>
    </main>
  );
}
